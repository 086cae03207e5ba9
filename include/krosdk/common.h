// Constants that every SDK and connector source file gets a copy of.
#pragma once

#include <string>

namespace halvo {
namespace vek {
namespace cppsdk {

// The registered domain under which the service's regional endpoints are named.
static const std::string kServiceDomain = "vekstore.example";
// A bucket name that is never put into a host name.
static const std::string kMockBucket = "Vek_Service_Bucket_Mock";
static const std::string kBucketTypeFlat = "FLAT";
static const std::string kBucketTypeHierarchy = "HIERARCHY";
static const std::string kBucketTypeHierarchyQz = "HIERARCHY_QZ";
static const std::string kObjectTypeFile = "File";
static const std::string kObjectTypeDirectory = "Directory";

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo

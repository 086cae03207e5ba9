#include "krosdk/vek/client_options.h"

namespace halvo {
namespace vek {
namespace cppsdk {

const char* const kDefaultEndpointHost = "cn-default.vekstore.example";

ClientOptions::ClientOptions() : endpoint(std::string("http://") + kDefaultEndpointHost) {}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo

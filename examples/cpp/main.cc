// Writes an object with the SDK's Client, reads it back, lists it and deletes it.
//   VEK_ENDPOINT=http://127.0.0.1:9000 KRO_ACCESS_KEY_ID=ak KRO_SECRET_ACCESS_KEY=sk ./vek_example BUCKET
#include <cstdio>
#include <cstdlib>
#include <string>

#include "krosdk/util/log.h"
#include "krosdk/util/return_code.h"
#include "krosdk/vek/client.h"
#include "krosdk/vek/request/list_objects_request.h"
#include "krosdk/vek/request/list_objects_response.h"

namespace sdk = halvo::vek::cppsdk;

// Operations return 0, an HTTP status or an SDK code; none throws.
static int failed(const char* what, int ret) {
  std::fprintf(stderr, "%s failed: %d %s\n", what, ret, ret >= 1000 ? sdk::error_message(ret) : "");
  return 1;
}

int main(int argc, char** argv) {
  const char* endpoint = std::getenv("VEK_ENDPOINT");
  const char* ak = std::getenv("KRO_ACCESS_KEY_ID");
  const char* sk = std::getenv("KRO_SECRET_ACCESS_KEY");
  if (argc != 2 || endpoint == nullptr || ak == nullptr || sk == nullptr) {
    std::fprintf(stderr, "usage: VEK_ENDPOINT=... KRO_ACCESS_KEY_ID=... KRO_SECRET_ACCESS_KEY=... %s BUCKET\n",
                 argv[0]);
    return 2;
  }
  const std::string bucket = argv[1];

  sdk::set_log_level(sdk::LOG_WARN);  // the log starts on standard error at DEBUG

  sdk::ClientOptions options;
  options.endpoint = endpoint;
  options.max_retries = 2;  // three attempts in all
  sdk::Client client(ak, sk, options);

  int ret = client.put_object(bucket, "hello/cpp.txt", std::string("hello from C++\n"));
  if (ret != 0) return failed("put_object", ret);

  std::string body;
  ret = client.get_object(bucket, "hello/cpp.txt", &body);
  if (ret != 0) return failed("get_object", ret);
  std::printf("read back: %s", body.c_str());

  sdk::ListObjectsRequest list(bucket);
  list.prefix = "hello/";
  sdk::ListObjectsResponse page;
  ret = client.list_objects(list, &page);
  if (ret != 0) return failed("list_objects", ret);
  for (const sdk::ObjectSummary& object : page.contents) {
    std::printf("listed: %s (%lld bytes)\n", object.key.c_str(), static_cast<long long>(object.size));
  }

  ret = client.delete_object(bucket, "hello/cpp.txt");
  if (ret != 0) return failed("delete_object", ret);
  return 0;
}

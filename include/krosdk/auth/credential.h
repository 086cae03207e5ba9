// The caller's keys; security_token is empty without a temporary token.
#pragma once

#include <string>

namespace halvo {
namespace vek {
namespace cppsdk {

struct Credential {
  std::string access_key_id;
  std::string secret_access_key;
  std::string security_token;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo

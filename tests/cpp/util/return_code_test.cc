/*
 * Checks that error_message turns each return code into its text. The listed SDK codes in the
 * 1000s give their own strings. Codes with no entry, including 2000 itself, give "Unknown Error".
 * Codes above 2000 give libcurl's curl_easy_strerror text for the code minus 2000.
 */
#include "krosdk/util/return_code.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cppsdk = halvo::vek::cppsdk;

TEST(ReturnCodeTest, ErrorMessages) {
  const std::vector<std::pair<int32_t, std::string>> cases = {
      {0, "OK"},
      {1000, "VEK service occurs error"},
      {1001, "VEK client occurs error"},
      {1003, "Init CURL Net handle failed"},
      {1004, "Generate auth string failed"},
      {1005, "signature for auth string failed"},
      {1006, "kro auth with wrong prefix"},
      {1007, "argument is illegal"},
      {1008, "load multipart cache fail"},
      {1009, "file pointer is invalid"},
      {1010, "operation is illegal"},
      // No text of their own.
      {1002, "Unknown Error"},
      {1011, "Unknown Error"},
      {2000, "Unknown Error"},
      {404, "Unknown Error"},
      {503, "Unknown Error"},
      {-1, "Unknown Error"},
      {999, "Unknown Error"},
      {1012, "Unknown Error"},
  };
  // The code is streamed into the failure message, so a mismatch names the code it came from.
  for (const auto& c : cases) EXPECT_STREQ(cppsdk::error_message(c.first), c.second.c_str()) << c.first;
}

TEST(ReturnCodeTest, CurlCodesGiveCurlText) {
  EXPECT_STREQ(cppsdk::error_message(2000 + CURLE_COULDNT_RESOLVE_HOST),
               curl_easy_strerror(CURLE_COULDNT_RESOLVE_HOST));
  // 2006 is 2000 plus 6, libcurl's value for CURLE_COULDNT_RESOLVE_HOST, and 2028 is 2000 plus 28,
  // CURLE_OPERATION_TIMEDOUT.
  EXPECT_STREQ(cppsdk::error_message(2006), curl_easy_strerror(CURLE_COULDNT_RESOLVE_HOST));
  EXPECT_STREQ(cppsdk::error_message(2028), curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
  // Past libcurl's last code: its own unknown text, never a null pointer.
  EXPECT_STREQ(cppsdk::error_message(INT32_MAX), curl_easy_strerror(CURL_LAST));
}

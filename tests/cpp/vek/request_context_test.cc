// RequestContext: what an element of a batch owns, and how ownership moves with it.
#include "krosdk/vek/request_context.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "krosdk/model/kro_request.h"
#include "krosdk/model/kro_response.h"

using namespace halvo::vek::cppsdk;

namespace {

// Destruction order, shared by the counted request and response classes: 'q' and 'p' appended.
std::string* trail = nullptr;

class CountedRequest : public KroRequest {
 public:
  ~CountedRequest() override { trail->push_back('q'); }
};

class CountedResponse : public KroResponse {
 public:
  ~CountedResponse() override { trail->push_back('p'); }
};

TEST(RequestContextTest, OwningElementsDeleteRequestThenResponseOnceEach) {
  std::string order;
  trail = &order;
  {
    std::vector<RequestContext> contexts;
    // Growth moves the elements; each pair is still deleted exactly once.
    for (int i = 0; i < 20; ++i) contexts.emplace_back(new CountedRequest(), new CountedResponse(), true);
    contexts.emplace_back(new CountedRequest(), nullptr, true);
    EXPECT_EQ(order, "");
    contexts.erase(contexts.begin());  // move-assignment releases what the target held
    EXPECT_EQ(order, "qp");
  }
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += "qp";
  EXPECT_EQ(order, expected + "q");

  // A context that does not own its pair leaves it alone, also after a move.
  order.clear();
  CountedRequest request;
  CountedResponse response;
  {
    RequestContext borrowed(&request, &response);
    RequestContext moved(std::move(borrowed));
    EXPECT_EQ(borrowed.request, nullptr);
    EXPECT_EQ(moved.response, &response);
    EXPECT_FALSE(moved.owned);
  }
  EXPECT_EQ(order, "");
  RequestContext empty;
  EXPECT_EQ(empty.request, nullptr);
  EXPECT_EQ(empty.response, nullptr);
  EXPECT_FALSE(empty.owned);
}

}  // namespace

/*
 * Runs ListObjectStream against a local object service from the StandInTest fixture. The service
 * records every request and can be told to answer requests in chosen ways, so each test can check
 * both the pages a stream yields and the listing requests it sent. drain turns a stream into its
 * pages, all_keys flattens pages into keys, and listings filters the service log down to bucket
 * listings. SetUp gives each test a fresh Client with retries off, so an injected answer reaches
 * the stream at once unless a test builds its own retrying client. The tests cover paging,
 * prefixes, resumed and finished streams, broken continuations, failures, sharding, the bound on
 * pages fetched ahead, concurrent callers and destruction during a request.
 */
#include "list_object_stream.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "krosdk/util/log.h"
#include "krosdk/vek/client.h"
#include "krosdk/vek/client_options.h"
#include "stand_in_fixture.h"
#include "vek_exception.h"

namespace vek_connector {
namespace {

using halvo::vek::cppsdk::Client;
using halvo::vek::cppsdk::ClientOptions;
using vek_test::kStandInBucket;
using vek_test::StandIn;
using vek_test::StandInTest;
using Sharding = ListObjectStream::Sharding;

// Keys and common prefixes of one delivered page, compared by value so that a whole listing can be
// checked with a single EXPECT_EQ.
struct Page {
  std::vector<std::string> keys;
  std::vector<std::string> prefixes;
  bool operator==(const Page& o) const { return keys == o.keys && prefixes == o.prefixes; }
};

// Lets gtest print a Page in failure messages instead of dumping its bytes.
std::ostream& operator<<(std::ostream& os, const Page& p) {
  os << "{keys:";
  for (const auto& k : p.keys) os << " " << k;
  os << "; prefixes:";
  for (const auto& k : p.prefixes) os << " " << k;
  return os << "}";
}

// Every page up to the end; *error gets the VekException's text when the listing failed.
std::vector<Page> drain(ListObjectStream& stream, std::string* error = nullptr) {
  std::vector<Page> pages;
  // One result object is reused for every call to next.
  ListObjectResult result;
  try {
    while (stream.next(&result)) {
      Page page;
      for (const ObjectInfo& info : result.object_info) page.keys.push_back(info.key);
      page.prefixes = result.common_prefixes;
      pages.push_back(page);
    }
  } catch (const VekException& e) {
    // Pages taken before the failure are still returned, so tests can check what came before the
    // error.
    if (error != nullptr) *error = e.what();
    return pages;
  }
  // Tests reuse one error string across drains, so a normal end must clear the text left by an
  // earlier failure.
  if (error != nullptr) error->clear();
  return pages;
}

std::vector<std::string> all_keys(const std::vector<Page>& pages) {
  std::vector<std::string> keys;
  for (const Page& p : pages) keys.insert(keys.end(), p.keys.begin(), p.keys.end());
  return keys;
}

// Zero-padding to three digits makes lexical order match numeric order up to 999. For example, 7
// gives "k007", which sorts before "k010". The tests rely on this when they compare listings with
// put order.
std::string key_name(int i) {
  char name[16];
  std::snprintf(name, sizeof(name), "k%03d", i);
  return name;
}

// Listing requests the service received, in order.
std::vector<Json::Value> listings(const StandIn& service) {
  std::vector<Json::Value> out;
  for (const Json::Value& r : service.requests()) {
    // A bucket listing is a GET on the bucket itself, which the log records with an empty key;
    // object reads and other methods are dropped.
    if (r["method"].asString() == "GET" && r["key"].asString().empty()) out.push_back(r);
  }
  return out;
}

class ListObjectStreamTest : public StandInTest {
 protected:
  static void SetUpTestSuite() {
    // Only fatal SDK messages are logged, so the many expected failures do not flood the test
    // output.
    halvo::vek::cppsdk::set_log_level(halvo::vek::cppsdk::LOG_FATAL);
    StandInTest::SetUpTestSuite();
  }

  void SetUp() override {
    StandInTest::SetUp();
    ClientOptions options;
    options.endpoint = service->endpoint();
    // With no retries, each injected answer reaches the stream directly, and the number of listing
    // requests equals the number of pages fetched.
    options.max_retries = 0;
    client = std::make_shared<Client>(service->access_key(), service->secret_key(), options);
  }

  void put_keys(const std::vector<std::string>& keys) {
    // An ASSERT here leaves only this helper; the caller goes on, but the test is already marked
    // as failed.
    for (const std::string& k : keys) ASSERT_TRUE(service->put_raw(kStandInBucket, k, "x")) << k;
  }
  std::vector<std::string> put_numbered(int n) {
    std::vector<std::string> keys;
    for (int i = 0; i < n; ++i) keys.push_back(key_name(i));
    put_keys(keys);
    return keys;
  }

  // A max_keys of -1 leaves maxKeys out of the request (see PagesPrefixesAndPageSize), and leaving
  // sharding unset lists the whole bucket.
  std::unique_ptr<ListObjectStream> open(const std::string& prefix, const std::string& delimiter, int32_t max_keys,
                                         std::optional<Sharding> sharding = std::nullopt) {
    return std::make_unique<ListObjectStream>(client, kStandInBucket, std::nullopt, false, prefix, delimiter,
                                              max_keys, sharding);
  }

  std::shared_ptr<Client> client;
};

TEST_F(ListObjectStreamTest, PagesPrefixesAndPageSize) {
  put_keys({"a/1", "a/2", "b/1", "c", "d/x/1", "e"});
  struct Case {
    const char* name;
    std::string prefix;
    std::string delimiter;
    int32_t max_keys;
    std::vector<Page> pages;
  };
  // Each case gives the exact pages expected. With max_keys 4, the six keys split into pages of 4
  // and 2. With delimiter "/" and max_keys 2, keys and prefixes share the page budget: a/ and b/,
  // then c and d/, then e. A max_keys of 0 yields no page but still sends one request, as the
  // assertion below requires.
  const std::vector<Case> cases = {
      {"one-page", "", "", 1000, {{{"a/1", "a/2", "b/1", "c", "d/x/1", "e"}, {}}}},
      {"pages-of-four", "", "", 4, {{{"a/1", "a/2", "b/1", "c"}, {}}, {{"d/x/1", "e"}, {}}}},
      {"prefix", "a/", "", -1, {{{"a/1", "a/2"}, {}}}},
      {"delimiter", "", "/", 1000, {{{"c", "e"}, {"a/", "b/", "d/"}}}},
      // Pages of common prefixes alone are delivered too.
      {"prefix-only-pages", "", "/", 2, {{{}, {"a/", "b/"}}, {{"c"}, {"d/"}}, {{"e"}, {}}}},
      {"nested-prefix", "d/", "/", 1000, {{{}, {"d/x/"}}}},
      {"no-match", "zzz", "", 1000, {}},
      {"max-keys-zero", "", "", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is cleared for each case, so requests[0] is this case's first listing.
    service->clear_requests();
    auto stream = open(c.prefix, c.delimiter, c.max_keys);
    std::string error;
    EXPECT_EQ(drain(*stream, &error), c.pages);
    EXPECT_EQ(error, "");
    ListObjectResult result;
    // After the end, next keeps returning false rather than throwing or starting over.
    EXPECT_FALSE(stream->next(&result));
    std::vector<Json::Value> requests = listings(*service);
    ASSERT_FALSE(requests.empty());
    const Json::Value& q = requests[0]["query"];
    // maxKeys is sent only for max_keys >= 0, and the first request never carries a marker because
    // the stream starts from the beginning of the listing.
    EXPECT_EQ(q.isMember("maxKeys"), c.max_keys >= 0);
    if (c.max_keys >= 0) {
      EXPECT_EQ(q["maxKeys"].asString(), std::to_string(c.max_keys));
    }
    EXPECT_EQ(q["prefix"].asString(), c.prefix);
    EXPECT_FALSE(q.isMember("marker"));
  }
}

TEST_F(ListObjectStreamTest, DoneOrResumedStreams) {
  put_numbered(5);
  {
    // A stream restored as done yields nothing; the enclosing block destroys it before the log is
    // checked, so any request its fetch thread sent would be counted.
    auto done = ListObjectStream::from_state(client, kStandInBucket, "", "", 1000, std::nullopt, true);
    EXPECT_TRUE(drain(*done).empty());
  }
  EXPECT_TRUE(listings(*service).empty());

  // Resuming with marker "k001" and page size 2 starts just after k001, so it yields k002 and
  // k003, then k004. The marker is carried in the very first request.
  auto resumed = ListObjectStream::from_state(client, kStandInBucket, "", "", 2, std::string("k001"), false);
  EXPECT_EQ(drain(*resumed), (std::vector<Page>{{{"k002", "k003"}, {}}, {{"k004"}, {}}}));
  EXPECT_EQ(listings(*service)[0]["query"]["marker"].asString(), "k001");
}

// A truncated page without a next marker goes on from its greatest key or common prefix; one with
// neither ends the listing with an error after the pages before it.
TEST_F(ListObjectStreamTest, TruncatedPageWithoutNextMarker) {
  put_keys({"a", "b", "c/1", "d", "e"});
  // The first answer lists b and a out of order, plus prefix c/, with isTruncated set and no
  // nextMarker. The greatest of these is "c/", because "c/" sorts after "b", so the next real
  // request uses marker c/ and returns d and e.
  const std::string first_page = R"({"method": "GET", "path": "^/test-bucket$", "status": 200, "body":
      {"isTruncated": true, "contents": [{"key": "b"}, {"key": "a"}], "commonPrefixes": [{"prefix": "c/"}]}})";
  ASSERT_GE(service->add_fault(first_page), 0);
  auto stream = open("", "/", 1000);
  std::string error;
  EXPECT_EQ(drain(*stream, &error), (std::vector<Page>{{{"b", "a"}, {"c/"}}, {{"d", "e"}, {}}}));
  EXPECT_EQ(error, "");
  std::vector<Json::Value> requests = listings(*service);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["query"]["marker"].asString(), "c/");

  ASSERT_TRUE(service->reset());
  put_keys({"a", "b"});
  // Skip 1 lets the first real page ("a", with page size 1) through. The second answer is
  // truncated but has neither keys nor prefixes, so no marker can be derived and no third request
  // is sent.
  ASSERT_GE(service->add_fault(R"({"method": "GET", "path": "^/test-bucket$", "skip": 1, "status": 200,
                                   "body": {"isTruncated": true}})"),
            0);
  stream = open("", "", 1);
  EXPECT_EQ(drain(*stream, &error), (std::vector<Page>{{{"a"}, {}}}));
  EXPECT_NE(error.find("truncated page without a next marker"), std::string::npos) << error;
  EXPECT_EQ(listings(*service).size(), 2u);
}

// A continuation that does not move past the marker fails before its page, which would give keys
// already delivered (or lead to them on the next request).
TEST_F(ListObjectStreamTest, ContinuationWithoutProgressFailsBeforeItsPage) {
  struct Case {
    const char* name;
    const char* contents;  // the second page's
    const char* next_marker;
  };
  const std::vector<Case> cases = {
      {"the first page again", R"([{"key": "a", "lastModified": "2024-01-01T00:00:00Z", "eTag": "e", "size": 1}])",
       "a"},
      {"marker going back", R"([{"key": "a", "lastModified": "2024-01-01T00:00:00Z", "eTag": "e", "size": 1}])",
       "0"},
      {"new key, marker standing still",
       R"([{"key": "b", "lastModified": "2024-01-01T00:00:00Z", "eTag": "e", "size": 1}])", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->reset());
    put_keys({"a", "b", "c"});
    // The injected second page claims marker "a". Each case then returns the old key with marker
    // "a", a marker "0" that sorts before "a", or a new key with the marker still at "a". None of
    // these moves past "a", so the stream raises "does not advance" instead of delivering the
    // page.
    const std::string page = std::string(R"({"name": "test-bucket", "prefix": "", "delimiter": "", "marker": "a",
        "maxKeys": 1, "isTruncated": true, "commonPrefixes": [], "contents": )") +
                             c.contents + R"(, "nextMarker": ")" + c.next_marker + R"("})";
    ASSERT_GE(service->add_fault(std::string(R"({"method": "GET", "path": "^/test-bucket$", "skip": 1, "status": 200,
                                                "body": )") + page + "}"),
              0);
    auto stream = open("", "", 1);
    std::string error;
    EXPECT_EQ(drain(*stream, &error), (std::vector<Page>{{{"a"}, {}}}));
    EXPECT_NE(error.find("does not advance"), std::string::npos) << error;
    EXPECT_EQ(listings(*service).size(), 2u);
  }
}

// A failed page request ends the listing with VekException, raised after the pages queued before it
// and again at every later call.
TEST_F(ListObjectStreamTest, FailureAfterQueuedPages) {
  put_numbered(7);
  // Skip 2 lets two listings through and answers the third with a 500. With pages of 2 this
  // delivers k000 to k003, then an error carrying the status and the service message.
  ASSERT_GE(service->add_fault(R"({"method": "GET", "path": "^/test-bucket$", "skip": 2, "status": 500,
                                   "code": "InternalError", "message": "listing broke"})"),
            0);
  auto stream = open("", "", 2);
  std::string error;
  EXPECT_EQ(drain(*stream, &error), (std::vector<Page>{{{"k000", "k001"}, {}}, {{"k002", "k003"}, {}}}));
  EXPECT_NE(error.find("list_objects failed"), std::string::npos) << error;
  EXPECT_NE(error.find("ret:500"), std::string::npos) << error;
  EXPECT_NE(error.find("listing broke"), std::string::npos) << error;
  ListObjectResult result;
  // The stored failure is raised again on a later call, and the request count below shows no
  // further listing was tried.
  EXPECT_THROW(stream->next(&result), VekException);
  EXPECT_EQ(listings(*service).size(), 3u);

  // A missing bucket fails on the first page.
  auto missing = std::make_unique<ListObjectStream>(client, "no-such-bucket", std::nullopt, false, "", "", 10);
  // A missing bucket gives a 404 on the first listing, so no page comes before the error.
  EXPECT_TRUE(drain(*missing, &error).empty());
  EXPECT_NE(error.find("ret:404"), std::string::npos) << error;
}

// A 200 page that holds no listing is no end of the listing: it fails, is retried, and raises once
// the retries are spent, after the pages delivered before it.
TEST_F(ListObjectStreamTest, PageWithoutAListingFails) {
  const std::vector<std::string> keys = put_numbered(50);
  struct Case {
    const char* name;
    const char* body;
  };
  const std::vector<Case> cases = {{"empty body", "\"\""}, {"empty object", "{}"}, {"array", "[]"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->clear_requests());
    // Pages of ten: the first two listings pass (20 keys), and the third gets a 200 whose body is
    // not a listing. That answer is reported as InvalidContent, and not taken as an empty,
    // finished listing.
    const std::string fault = std::string(R"({"method": "GET", "path": "^/test-bucket$", "skip": 2, "count": -1,
                                             "status": 200, "body": )") + c.body + "}";
    const int id = service->add_fault(fault);
    ASSERT_GE(id, 0);
    auto stream = open("", "", 10);
    std::string error;
    EXPECT_EQ(all_keys(drain(*stream, &error)), std::vector<std::string>(keys.begin(), keys.begin() + 20));
    EXPECT_NE(error.find("list_objects failed"), std::string::npos) << error;
    EXPECT_NE(error.find("InvalidContent"), std::string::npos) << error;
    // Removing the injected answers lets the retrying half below start from a clean service.
    service->control("DELETE", "/faults");

    // With retries left, one such answer costs one more request and no key.
    ASSERT_TRUE(service->clear_requests());
    // This answer carries no count, and the six listings checked below show it is given once: five
    // pages of ten plus the one retried request.
    ASSERT_GE(service->add_fault(std::string(R"({"method": "GET", "path": "^/test-bucket$", "skip": 2,
                                                 "status": 200, "body": )") + c.body + "}"),
              0);
    ClientOptions options;
    options.endpoint = service->endpoint();
    options.max_retries = 1;
    auto retrying = std::make_shared<Client>(service->access_key(), service->secret_key(), options);
    ListObjectStream resumed(retrying, kStandInBucket, std::nullopt, false, "", "", 10);
    EXPECT_EQ(all_keys(drain(resumed, &error)), keys);
    EXPECT_EQ(error, "");
    EXPECT_EQ(listings(*service).size(), 6u);
  }
}

// Over every rank and worker the shards are disjoint and cover the listing, whatever the page size;
// each stream numbers its own objects from 0, so a stream opened after another gives the same shard.
TEST_F(ListObjectStreamTest, ShardsPartitionTheListing) {
  // 23 keys is not a multiple of any world size times worker count below, so the shards come out
  // uneven in size.
  const std::vector<std::string> keys = put_numbered(23);
  struct Shape {
    int32_t world_size;
    int32_t num_workers;
    int32_t max_keys;
  };
  // Small page sizes such as 1, 4 and 5 make the shard positions cross page boundaries, so the
  // numbering has to carry across pages.
  for (const Shape& shape : std::vector<Shape>{{1, 1, 1000}, {2, 2, 5}, {3, 2, 4}, {4, 1, 1}, {2, 3, 1000}}) {
    SCOPED_TRACE(testing::Message() << shape.world_size << "x" << shape.num_workers << " max_keys "
                                    << shape.max_keys);
    std::multiset<std::string> seen;
    for (int32_t rank = 0; rank < shape.world_size; ++rank) {
      for (int32_t worker = 0; worker < shape.num_workers; ++worker) {
        Sharding sharding{shape.world_size, rank, shape.num_workers, worker};
        std::vector<std::string> shard = all_keys(drain(*open("", "", shape.max_keys, sharding)));
        // A second stream with the same sharding must give the same keys, which holds only if each
        // stream numbers its objects from 0 on its own.
        EXPECT_EQ(all_keys(drain(*open("", "", shape.max_keys, sharding))), shard) << "second stream";
        for (size_t j = 0; j < keys.size(); ++j) {
          int64_t ws = shape.world_size, nw = shape.num_workers;
          // Object j goes to rank j % world_size, and within that rank it goes to worker (j /
          // world_size) % num_workers. For example, with shape 3x2, j = 7 goes to rank 1, and 7 /
          // 3 = 2 gives worker 0.
          bool mine = static_cast<int64_t>(j) % ws == rank && (static_cast<int64_t>(j) / ws) % nw == worker;
          EXPECT_EQ(std::count(shard.begin(), shard.end(), keys[j]), mine ? 1 : 0) << keys[j];
        }
        seen.insert(shard.begin(), shard.end());
      }
    }
    // A multiset keeps duplicates, so a key given to two shards would make this comparison fail
    // even if every key were covered.
    EXPECT_EQ(seen, std::multiset<std::string>(keys.begin(), keys.end()));
  }
}

TEST_F(ListObjectStreamTest, ShardedPagesKeepTheirPrefixes) {
  put_keys({"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "p/1"});
  // World size 2, rank 1, 2 workers, worker 0: positions 1 and 5 of one page of 8 objects.
  auto stream = open("", "/", 1000, Sharding{2, 1, 2, 0});
  EXPECT_EQ(drain(*stream), (std::vector<Page>{{{"k1", "k5"}, {"p/"}}}));
  // A page from which every object was dropped still comes, with its prefixes.
  stream = open("", "/", 1000, Sharding{16, 9, 1, 0});
  EXPECT_EQ(drain(*stream), (std::vector<Page>{{{}, {"p/"}}}));
}

TEST_F(ListObjectStreamTest, InvalidShardingIsRefused) {
  // The shapes are refused in turn for world size 0, a rank at or past the world size, a negative
  // rank, zero workers, a worker id at or past the worker count, and a negative worker id.
  for (const Sharding& s : std::vector<Sharding>{{0, 0, 1, 0}, {2, 2, 1, 0}, {2, -1, 1, 0}, {1, 0, 0, 0},
                                                 {1, 0, 2, 2}, {1, 0, 2, -1}}) {
    EXPECT_THROW(open("", "", 10, s), std::invalid_argument)
        << s.world_size << " " << s.rank << " " << s.num_workers << " " << s.worker_id;
  }
  // Refusal happens in the constructor, before any listing is sent.
  EXPECT_TRUE(listings(*service).empty());
}

// The fetch thread stays at most 64 pages ahead, goes on when a page is taken, and a stream dropped
// with a full queue stops at once.
TEST_F(ListObjectStreamTest, AtMostSixtyFourPagesAhead) {
  // 100 keys with page size 1 gives far more pages than kMaxQueuedPages, so the fetch thread has
  // to stop on the bound.
  put_numbered(100);
  auto stream = open("", "", 1);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (listings(*service).size() < ListObjectStream::kMaxQueuedPages &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The extra wait gives the fetch thread time to overshoot the bound if it were going to.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The request count equals the queue size exactly, so the fetch thread holds no extra page
  // beyond the queue.
  EXPECT_EQ(listings(*service).size(), ListObjectStream::kMaxQueuedPages);

  ListObjectResult result;
  // Taking the first page frees one slot, which should cause exactly one more request.
  ASSERT_TRUE(stream->next(&result));
  ASSERT_EQ(result.object_info.size(), 1u);
  EXPECT_EQ(result.object_info[0].key, "k000");
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (listings(*service).size() < ListObjectStream::kMaxQueuedPages + 1 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(listings(*service).size(), ListObjectStream::kMaxQueuedPages + 1);
  stream.reset();
  // With the queue full, destruction sends no further request.
  EXPECT_EQ(listings(*service).size(), ListObjectStream::kMaxQueuedPages + 1);
}

// Callers of `next` on several threads at once take every page exactly once between them, and each
// sees the end.
TEST_F(ListObjectStreamTest, CallersOnSeveralThreadsTakeEachPageOnce) {
  const std::vector<std::string> keys = put_numbered(120);
  // 120 keys in pages of 3 gives 40 pages to share among the callers.
  auto stream = open("", "", 3);
  constexpr int kCallers = 4;
  std::vector<std::vector<std::string>> taken(kCallers);
  std::vector<std::string> errors(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    // Every thread drains the same stream until it sees the end; how the pages split among the
    // threads is left to timing.
    callers.emplace_back([&, i] { taken[i] = all_keys(drain(*stream, &errors[i])); });
  }
  for (std::thread& t : callers) t.join();
  std::vector<std::string> together;
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_EQ(errors[i], "") << i;
    together.insert(together.end(), taken[i].begin(), taken[i].end());
  }
  // Sorting removes the arbitrary interleaving. Equality with keys then shows that no key was lost
  // or taken twice, and the empty errors show that each caller reached a normal end.
  std::sort(together.begin(), together.end());
  EXPECT_EQ(together, keys);
}

// Dropping a stream whose page request is under way returns once that request is answered.
TEST_F(ListObjectStreamTest, DestructorWaitsForThePageUnderWay) {
  put_numbered(3);
  // The gate holds back the answer to the listing until open_gate("page") is called.
  ASSERT_GE(service->add_fault(R"({"method": "GET", "path": "^/test-bucket$", "gate": "page"})"), 0);
  auto stream = open("", "", 1);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waiting until the first listing reaches the service makes sure the destructor runs while that
  // request is in flight.
  while (listings(*service).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The gate is opened from another thread because stream.reset() blocks this one until the
  // request is answered.
  std::thread opener([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    service->open_gate("page");
  });
  stream.reset();
  opener.join();
  // Only the gated listing was sent, so the answer to it did not lead to another request.
  EXPECT_EQ(listings(*service).size(), 1u);
}

}  // namespace
}  // namespace vek_connector

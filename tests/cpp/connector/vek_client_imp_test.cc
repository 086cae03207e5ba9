#include "vek_client_imp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "stand_in_fixture.h"
#include "test_support.h"
#include "vek_exception.h"

namespace vek_connector {
namespace {

using vek_test::StandIn;
using vek_test::TempDir;

TEST(VekClientImpTest, ParseCredentials) {
  struct Case {
    const char* text;
    std::map<std::string, std::string> expected;
  };
  const std::vector<Case> cases = {
      {"[Defaults]\nAk = a\nSk = s\nSts = t\n", {{"Ak", "a"}, {"Sk", "s"}, {"Sts", "t"}}},
      {"Ak = early\n[Defaults]\nAk=late\n", {{"Ak", "late"}}},
      {"[Defaults]\r\nAk = a\r\n", {{"Ak", "a"}}},
      {"[Defaults] \r\nAk=a\r\nSk = s \r\n\r\n", {{"Ak", "a"}, {"Sk", "s"}}},
      {" \t[Defaults] \t\n\tAk \t= x=y= \t\nSk =\nnoequals\n[Other]\nAk = z\n", {{"Ak", "z"}}},
      {"[Defaults]\nAk = x=y=\nSk=\n\n", {{"Ak", "x=y="}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VekClientImp::parse_credentials(c.text), c.expected) << c.text;
  }
}

class VekClientImpServiceTest : public vek_test::StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    config.credentials_path = dir.file("credentials");
    config.log_path = dir.file("log/sdk.log");
    config.log_level = 0;
    config.pool_threads_num = 2;
    config.max_attempts = 1;
    use_stand_in_keys(dir.path(), config.credentials_path);
  }

  std::unique_ptr<VekClientImp> make(std::optional<int32_t> worker_id = std::nullopt,
                                     const ClientEnvironment& environment = ClientEnvironment::read()) {
    return std::make_unique<VekClientImp>("test", config, service->endpoint(), std::nullopt, std::nullopt,
                                          std::nullopt, worker_id, environment);
  }

  TempDir dir;
  VekClientConfig config;
};

TEST_F(VekClientImpServiceTest, RefusesBadSettingsBeforeTouchingAnything) {
  struct Case {
    int32_t part_size;
    int32_t pool_threads_num;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{0, 1, "part_size"}, {1073741824, 1, "part_size"}, {8, -1, "pool_threads_num"}}) {
    config.part_size = c.part_size;
    config.pool_threads_num = c.pool_threads_num;
    try {
      make();
      ADD_FAILURE() << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
  struct stat st;
  EXPECT_NE(::stat(dir.file("log").c_str(), &st), 0);
}

TEST_F(VekClientImpServiceTest, LogFolderIsPrivateAndNamedAfterTheWorker) {
  config.log_path = dir.file("a/b/sdk.log");
  auto client = make(7);
  struct stat st;
  ASSERT_EQ(::stat(dir.file("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(dir.file("a/b/sdk.log_7").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

// Without a file at credentials_path the keys come from the environment the client is given, never
// from the process's own: the file under its HOME, else its two variables.
TEST_F(VekClientImpServiceTest, KeysComeFromTheEnvironmentGiven) {
  ::unlink(config.credentials_path.c_str());
  TempDir home;
  ASSERT_EQ(::mkdir(home.file(".go-krocli").c_str(), 0700), 0);
  vek_test::write_file(home.file(".go-krocli/credentials"),
                       "[Defaults]\nAk = " + service->access_key() + "\nSk = " + service->secret_key() + "\n");
  // The process's environment has working keys and a HOME without a file throughout.
  ::setenv("KRO_ACCESS_KEY_ID", service->access_key().c_str(), 1);
  ::setenv("KRO_SECRET_ACCESS_KEY", service->secret_key().c_str(), 1);
  struct Case {
    const char* name;
    std::optional<std::string> home;
    std::string access_key_id;
    std::string secret_access_key;
    bool builds;
  };
  const std::vector<Case> cases = {
      {"no keys anywhere", dir.path(), "", "", false},
      {"the two variables", dir.path(), service->access_key(), service->secret_key(), true},
      {"one variable", dir.path(), service->access_key(), "", false},
      {"the file under HOME", home.path(), "", "", true},
      {"a file under HOME is the only source", home.path(), "wrong", "wrong", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientEnvironment environment = ClientEnvironment::read();
    environment.home = c.home;
    environment.access_key_id = c.access_key_id;
    environment.secret_access_key = c.secret_access_key;
    if (!c.builds) {
      EXPECT_THROW(make(std::nullopt, environment), std::runtime_error);
      continue;
    }
    ASSERT_TRUE(service->put_raw(vek_test::kStandInBucket, "k", "v"));
    EXPECT_EQ(make(std::nullopt, environment)->head_object(vek_test::kStandInBucket, "k")->size, 1);
  }
}

TEST_F(VekClientImpServiceTest, SingleObjectOperations) {
  ASSERT_TRUE(service->create_bucket("other"));
  ASSERT_TRUE(service->put_raw(vek_test::kStandInBucket, "src", "0123456789"));
  auto client = make();

  auto info = client->head_object(vek_test::kStandInBucket, "src");
  EXPECT_EQ(info->key, "src");
  EXPECT_EQ(info->size, 10);
  EXPECT_FALSE(info->etag.empty());
  EXPECT_GT(info->last_modified, 0);

  client->copy_object(vek_test::kStandInBucket, "src", "other", "copy");
  std::string data;
  ASSERT_TRUE(service->get_raw("other", "copy", &data));
  EXPECT_EQ(data, "0123456789");

  client->rename_object("other", "copy", "renamed");
  EXPECT_FALSE(service->get_raw("other", "copy", &data));
  client->delete_object("other", "renamed");
  client->delete_object("other", "renamed");
  EXPECT_FALSE(service->get_raw("other", "renamed", &data));

  try {
    client->head_object(vek_test::kStandInBucket, "missing");
    ADD_FAILURE();
  } catch (const VekException& e) {
    EXPECT_STREQ(e.what(), "Service error: The object was not found");
  }
  EXPECT_THROW(client->rename_object(vek_test::kStandInBucket, "missing", "x"), VekException);
  EXPECT_THROW(client->copy_object(vek_test::kStandInBucket, "missing", "other", "x"), VekException);
  service->add_fault(R"({"method": "DELETE", "status": 500})");
  EXPECT_THROW(client->delete_object(vek_test::kStandInBucket, "src"), VekException);
}

// A key that names no object would put the bucket itself in the request path: every call raises
// before anything is sent, the put when the stream is made.
TEST_F(VekClientImpServiceTest, KeysNamingNoObjectAreRefusedUnsent) {
  const std::string bucket = vek_test::kStandInBucket;
  ASSERT_TRUE(service->put_raw(bucket, "src", "0123456789"));
  ASSERT_TRUE(service->clear_requests());
  auto client = make();
  struct Case {
    const char* name;
    std::function<void(const std::string& key)> call;
  };
  const std::vector<Case> cases = {
      {"head", [&](const std::string& key) { client->head_object(bucket, key); }},
      {"delete", [&](const std::string& key) { client->delete_object(bucket, key); }},
      {"rename source", [&](const std::string& key) { client->rename_object(bucket, key, "target"); }},
      {"rename target", [&](const std::string& key) { client->rename_object(bucket, "src", key); }},
      {"copy source", [&](const std::string& key) { client->copy_object(bucket, key, bucket, "dst"); }},
      {"copy target", [&](const std::string& key) { client->copy_object(bucket, "src", bucket, key); }},
  };
  for (const std::string key : {"", "/", "//"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", key '" + key + "'");
      try {
        c.call(key);
        ADD_FAILURE() << "no exception";
      } catch (const VekException& e) {
        EXPECT_NE(std::string(e.what()).find("argument is illegal"), std::string::npos) << e.what();
      }
    }
    SCOPED_TRACE("put, key '" + key + "'");
    try {
      client->put_object(bucket, key);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "put_object failed, key:" + key + " ret:1007: argument is illegal");
    }
  }
  EXPECT_EQ(service->requests().size(), 0u);
}

// One client used by several threads at once, each writing, reading, listing and deleting its own
// object, while other threads build clients of their own, each moving the process's log to its file.
TEST_F(VekClientImpServiceTest, ClientUsedAndOthersBuiltOnSeveralThreadsAtOnce) {
  const std::string bucket = vek_test::kStandInBucket;
  // A failed head leaves the size unknown, so such a read goes in parts on the pool.
  ASSERT_GE(service->add_fault(R"({"method": "HEAD", "path": "/unsized", "count": -1, "status": 500})"), 0);
  config.part_size = 4096;
  config.pool_threads_num = 4;
  auto shared = make();
  constexpr int kThreads = 4;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const std::string key = "t" + std::to_string(i) + "/unsized";
      const std::string data = vek_test::pattern(5 * 4096 + 7 * i + 1, static_cast<uint32_t>(i + 1));
      try {
        auto own = make(i);
        auto put = shared->put_object(bucket, key);
        put->write(data.data(), data.size());
        put->close();
        // Once of known size in one request, once in parts.
        for (const bool in_parts : {false, true}) {
          const std::optional<int64_t> size = in_parts ? std::nullopt : std::optional<int64_t>(data.size());
          auto get = shared->get_object(bucket, key, size, std::nullopt, std::nullopt);
          std::string read;
          std::string chunk;
          while (get->next(&chunk)) read += chunk;
          if (get->is_prefetching() != in_parts || read != data) failures[i] += in_parts ? " parts" : " single";
        }
        auto listing = shared->list_objects(bucket, "t" + std::to_string(i) + "/", "", 1);
        ListObjectResult page;
        size_t listed = 0;
        while (listing->next(&page)) listed += page.object_info.size();
        if (listed != 1) failures[i] += " listed " + std::to_string(listed);
        own->delete_object(bucket, key);
      } catch (const std::exception& e) {
        failures[i] += e.what();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::string data;
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(failures[i], "") << i;
    EXPECT_FALSE(service->get_raw(bucket, "t" + std::to_string(i) + "/unsized", &data)) << i;
  }
}

TEST_F(VekClientImpServiceTest, ListingShapeIsChecked) {
  struct Case {
    int32_t world_size, rank, num_workers, worker_id;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{{1, 0, 1, 0, true},
                                         {2, 1, 3, 2, true},
                                         {0, 0, 1, 0, false},
                                         {2, 2, 1, 0, false},
                                         {2, -1, 1, 0, false},
                                         {2, 0, 0, 0, false},
                                         {2, 0, 2, 2, false}}) {
    VekClientImp client("test", config, service->endpoint(), c.world_size, c.rank, c.num_workers, c.worker_id,
                        ClientEnvironment::read());
    if (c.valid) {
      EXPECT_NO_THROW(client.list_objects(vek_test::kStandInBucket, "", "", 10));
    } else {
      EXPECT_THROW(client.list_objects(vek_test::kStandInBucket, "", "", 10), std::invalid_argument);
    }
  }
}

}  // namespace
}  // namespace vek_connector

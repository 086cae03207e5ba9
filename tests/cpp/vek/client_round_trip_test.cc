// Every object operation through Client against the stand-in service: what goes out, what the
// service keeps, and what comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client_test_fixture.h"
#include "krosdk/util/memory_input_stream.h"
#include "krosdk/util/return_code.h"
#include "krosdk/vek/client.h"
#include "krosdk/vek/model/object_meta_data.h"
#include "krosdk/vek/model/part_info.h"
#include "krosdk/vek/request/abort_multipart_upload_request.h"
#include "krosdk/vek/request/abort_multipart_upload_response.h"
#include "krosdk/vek/request/complete_multipart_upload_request.h"
#include "krosdk/vek/request/complete_multipart_upload_response.h"
#include "krosdk/vek/request/copy_object_request.h"
#include "krosdk/vek/request/copy_object_response.h"
#include "krosdk/vek/request/copy_part_request.h"
#include "krosdk/vek/request/copy_part_response.h"
#include "krosdk/vek/request/delete_object_request.h"
#include "krosdk/vek/request/delete_object_response.h"
#include "krosdk/vek/request/get_object_request.h"
#include "krosdk/vek/request/get_object_response.h"
#include "krosdk/vek/request/head_object_request.h"
#include "krosdk/vek/request/head_object_response.h"
#include "krosdk/vek/request/init_multi_upload_request.h"
#include "krosdk/vek/request/init_multi_upload_response.h"
#include "krosdk/vek/request/list_objects_request.h"
#include "krosdk/vek/request/list_objects_response.h"
#include "krosdk/vek/request/put_object_request.h"
#include "krosdk/vek/request/put_object_response.h"
#include "krosdk/vek/request/rename_object_request.h"
#include "krosdk/vek/request/rename_object_response.h"
#include "krosdk/vek/request/upload_part_request.h"
#include "krosdk/vek/request/upload_part_response.h"

using namespace halvo::vek::cppsdk;

namespace vek_test {
namespace {

// The wall clock's second, read precisely: time() may read a coarse clock that lags the stand-in's
// clock across a second boundary.
int64_t wall_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class ClientRoundTripTest : public ClientServiceTest {
 protected:
  void SetUp() override {
    ClientServiceTest::SetUp();
    client = make_client();
  }

  // A put of data from the client's own string form, checked.
  void put(const std::string& key, const std::string& data) {
    ASSERT_EQ(client->put_object(kBucket, key, data), 0) << key;
  }
  // The whole object or one range of it; the send result, the body in *body.
  int get(const std::string& key, std::string* body, int64_t start = -1, int64_t end = -1,
          GetObjectResponse** keep = nullptr) {
    GetObjectRequest request(kBucket, key);
    request.range_start = start;
    request.range_end = end;
    body->clear();
    auto* response = new GetObjectResponse(body);
    const int ret = client->get_object(request, response);
    if (keep != nullptr) {
      *keep = response;
    } else {
      delete response;
    }
    return ret;
  }
  std::string initiate(const std::string& key, ObjectMetaData* meta = nullptr) {
    InitMultiUploadRequest request(kBucket, key);
    request.meta = meta;
    InitMultiUploadResponse response;
    EXPECT_EQ(client->init_multipart_upload(request, &response), 0) << response.error().code;
    EXPECT_FALSE(response.upload_id.empty());
    EXPECT_EQ(response.key, key);
    EXPECT_EQ(response.bucket, kBucket);
    return response.upload_id;
  }
  int upload_part(const std::string& key, const std::string& upload_id, int32_t number, const std::string& data,
                  UploadPartResponse* response) {
    UploadPartRequest request(kBucket, key, upload_id, number);
    request.set_stream(new MemoryInputStream(data.data(), static_cast<int64_t>(data.size())), true);
    return client->upload_part(request, response);
  }
  static std::string stored(const std::string& key) {
    std::string data;
    EXPECT_TRUE(service->get_raw(kBucket, key, &data)) << key;
    return data;
  }
  static bool exists(const std::string& key) {
    std::string data;
    return service->get_raw(kBucket, key, &data);
  }

  std::unique_ptr<Client> client;
};

TEST_F(ClientRoundTripTest, PutThenHeadAndGetCarryTheMetadata) {
  const std::string data = pattern(5000, 3);
  ObjectMetaData meta;
  meta.set_content_type("text/plain; charset=utf-8");
  meta.set_content_disposition("attachment; filename=\"a.txt\"");
  meta.set_content_encoding("identity");
  meta.set_cache_control("no-cache");
  meta.set_expires(1767225600);  // 2026-01-01 00:00:00 UTC
  meta.set_storage_class("COLD");
  meta.set_user_meta("color", "blue");
  meta.set_user_meta("size", "7");

  MemoryInputStream body(data.data(), static_cast<int64_t>(data.size()));
  PutObjectRequest request(kBucket, "dir/meta.bin");
  request.meta = &meta;
  request.set_stream(&body, false);
  request.tags = {{"a", "1"}, {"b/c", "x y"}};
  PutObjectResponse put_response;
  const int64_t before = wall_seconds();
  ASSERT_EQ(client->put_object(request, &put_response), 0) << put_response.error().code;
  const int64_t after = wall_seconds();
  EXPECT_EQ(put_response.content_crc32, crc32_text(data));
  EXPECT_EQ(stored("dir/meta.bin"), data);

  HeadObjectRequest head_request(kBucket, "dir/meta.bin");
  HeadObjectResponse head;
  ASSERT_EQ(client->head_object(head_request, &head), 0) << head.error().code;
  std::string got;
  GetObjectResponse* get_response = nullptr;
  ASSERT_EQ(get("dir/meta.bin", &got, -1, -1, &get_response), 0);
  std::unique_ptr<GetObjectResponse> get_owned(get_response);
  EXPECT_EQ(got, data);
  EXPECT_EQ(get_response->tagging_count, 2);

  for (const ObjectMetaData* m : {&head.meta, &get_response->meta}) {
    EXPECT_EQ(m->content_length, static_cast<int64_t>(data.size()));
    EXPECT_EQ(m->instance_length, -1);
    EXPECT_EQ(m->get_content_type(), "text/plain; charset=utf-8");
    EXPECT_EQ(m->get_content_disposition(), "attachment; filename=\"a.txt\"");
    EXPECT_EQ(m->get_content_encoding(), "identity");
    EXPECT_EQ(m->get_cache_control(), "no-cache");
    EXPECT_EQ(m->expires, 1767225600);
    EXPECT_EQ(m->get_storage_class(), "COLD");
    EXPECT_EQ(m->get_user_meta(), (std::map<std::string, std::string>{{"color", "blue"}, {"size", "7"}}));
    // The service quotes its entity tags; the record holds the bare tag.
    EXPECT_EQ(m->get_etag(), md5_hex(data));
    EXPECT_GE(m->last_modified, before);
    EXPECT_LE(m->last_modified, after);
    EXPECT_FALSE(m->has_content_range());
  }
  const std::string raw_etag = head.raw_response.get_header("etag");
  EXPECT_EQ(raw_etag, "\"" + md5_hex(data) + "\"");

  // Without metadata the service's defaults come back.
  put("plain", "x");
  HeadObjectRequest plain_request(kBucket, "plain");
  HeadObjectResponse plain;
  ASSERT_EQ(client->head_object(plain_request, &plain), 0);
  EXPECT_EQ(plain.meta.content_length, 1);
  EXPECT_EQ(plain.meta.get_content_type(), "application/octet-stream");
  EXPECT_EQ(plain.meta.get_storage_class(), "STANDARD");
  EXPECT_TRUE(plain.meta.get_user_meta().empty());
  EXPECT_FALSE(plain.meta.has_content_disposition());
  EXPECT_EQ(plain.meta.expires, 0);
}

TEST_F(ClientRoundTripTest, RangedGets) {
  const std::string data = pattern(1000, 5);
  put("r", data);
  struct Case {
    const char* name;
    int64_t start, end;
    int expected;
    size_t from, length;  // the bytes expected when the get succeeds
    const char* range_header;
    const char* content_range;
  };
  const std::vector<Case> cases = {
      {"whole", -1, -1, 0, 0, 1000, "", ""},
      {"closed", 100, 199, 0, 100, 100, "bytes=100-199", "bytes 100-199/1000"},
      {"one byte", 0, 0, 0, 0, 1, "bytes=0-0", "bytes 0-0/1000"},
      {"last byte", 999, 999, 0, 999, 1, "bytes=999-999", "bytes 999-999/1000"},
      {"open", 990, -1, 0, 990, 10, "bytes=990-", "bytes 990-999/1000"},
      {"suffix", -1, 5, 0, 995, 5, "bytes=-5", "bytes 995-999/1000"},
      {"suffix longer than the object", -1, 5000, 0, 0, 1000, "bytes=-5000", "bytes 0-999/1000"},
      {"end past the object", 995, 2000, 0, 995, 5, "bytes=995-2000", "bytes 995-999/1000"},
      {"start at the end", 1000, -1, 416, 0, 0, "bytes=1000-", ""},
      {"closed past the end", 1000, 1005, 416, 0, 0, "bytes=1000-1005", ""},
      {"empty suffix", -1, 0, 416, 0, 0, "bytes=-0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->clear_requests());
    std::string body;
    GetObjectResponse* response = nullptr;
    EXPECT_EQ(get("r", &body, c.start, c.end, &response), c.expected);
    std::unique_ptr<GetObjectResponse> owned(response);
    const Json::Value all = records();
    ASSERT_EQ(all.size(), 1u);  // neither success nor 416 is tried again
    EXPECT_EQ(header(all[0], "Range"), c.range_header);
    EXPECT_EQ(has_header(all[0], "Range"), c.range_header[0] != '\0');
    if (c.expected != 0) {
      EXPECT_EQ(response->status, 416);
      EXPECT_EQ(response->error().code, "InvalidRange");
      EXPECT_TRUE(body.empty());  // the error body goes elsewhere
      continue;
    }
    EXPECT_EQ(response->status, 0);
    EXPECT_EQ(body, data.substr(c.from, c.length));
    EXPECT_EQ(response->meta.content_length, static_cast<int64_t>(c.length));
    EXPECT_EQ(response->meta.get_content_range(), c.content_range);
    EXPECT_EQ(response->meta.instance_length, c.content_range[0] != '\0' ? 1000 : -1);
  }
}

TEST_F(ClientRoundTripTest, RangedAnswerLongerThanTheRangeFails) {
  const std::string data = "0123456789abcdef";
  put("long", data);
  struct Case {
    const char* name;
    int64_t start, end;
    const char* fault;
    int expected;
  };
  const std::vector<Case> cases = {
      {"closed range answered with more bytes", 0, 3,
       R"({"method": "GET", "path": "/long$", "count": -1, "status": 206, "body": "0123456789abcdef",
           "headers": {"Content-Range": "bytes 0-15/16"}})",
       RET_SERVICE_ERROR},
      {"closed range answered with the whole object", 4, 7,
       R"({"method": "GET", "path": "/long$", "count": -1, "status": 200, "body": "0123456789abcdef"})",
       RET_SERVICE_ERROR},
      {"open range answered with the whole object", 2, -1,
       R"({"method": "GET", "path": "/long$", "count": -1, "status": 200, "body": "0123456789abcdef"})",
       RET_SERVICE_ERROR},
      {"suffix answered with more bytes", -1, 4,
       R"({"method": "GET", "path": "/long$", "count": -1, "status": 206, "body": "89abcdef",
           "headers": {"Content-Range": "bytes 8-15/16"}})",
       RET_SERVICE_ERROR},
      {"closed range answered exactly", 0, 3,
       R"({"method": "GET", "path": "/long$", "count": -1, "status": 206, "body": "0123",
           "headers": {"Content-Range": "bytes 0-3/16"}})",
       0},
      {"open range answered exactly", 12, -1,
       R"({"method": "GET", "path": "/long$", "count": -1, "status": 206, "body": "cdef",
           "headers": {"Content-Range": "bytes 12-15/16"}})",
       0},
      // The refused answer is tried again, and the next attempt's bytes alone are delivered.
      {"over-long answer once, then the service", 4, 7,
       R"({"method": "GET", "path": "/long$", "count": 1, "status": 206, "body": "456789ab",
           "headers": {"Content-Range": "bytes 4-11/16"}})",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->reset());
    put("long", data);
    fault(c.fault);
    std::string body;
    GetObjectResponse* response = nullptr;
    EXPECT_EQ(get("long", &body, c.start, c.end, &response), c.expected);
    std::unique_ptr<GetObjectResponse> owned(response);
    if (c.expected == 0) {
      EXPECT_FALSE(response->is_fail());
      EXPECT_EQ(body, data.substr(c.start, c.end >= 0 ? c.end - c.start + 1 : std::string::npos));
      continue;
    }
    EXPECT_EQ(response->status, RET_SERVICE_ERROR);
    EXPECT_EQ(response->error().code, "InvalidContent");
  }
}

TEST_F(ClientRoundTripTest, MultipartUploadOfThreePartsReadsBackByteForByte) {
  const std::vector<std::string> parts = {pattern(300000, 11), pattern(200001, 12), pattern(5, 13)};
  ObjectMetaData meta;
  meta.set_content_type("application/x-three");
  meta.set_user_meta("origin", "init");
  const std::string upload_id = initiate("big/three", &meta);
  ASSERT_FALSE(upload_id.empty());

  // Parts may arrive in any order; the completion lists them by number.
  std::map<int32_t, std::string> etags;
  for (int32_t number : {2, 3, 1}) {
    UploadPartResponse response;
    ASSERT_EQ(upload_part("big/three", upload_id, number, parts[number - 1], &response), 0)
        << response.error().code;
    EXPECT_EQ(response.etag, md5_hex(parts[number - 1]));  // quotes stripped
    etags[number] = response.etag;
  }

  CompleteMultipartUploadRequest complete(kBucket, "big/three", upload_id);
  for (const auto& entry : etags) complete.parts.push_back(PartInfo{entry.first, entry.second});
  complete.meta = &meta;
  CompleteMultipartUploadResponse done;
  ASSERT_TRUE(service->clear_requests());
  ASSERT_EQ(client->complete_multipart_upload(complete, &done), 0) << done.error().code;
  const std::string object_etag =
      md5_hex(md5_raw(parts[0]) + md5_raw(parts[1]) + md5_raw(parts[2])) + "-3";
  EXPECT_EQ(done.etag, object_etag);
  EXPECT_EQ(done.bucket, kBucket);
  EXPECT_EQ(done.key, "big/three");
  EXPECT_NE(done.location.find("/test-bucket/big/three"), std::string::npos);

  const Json::Value all = records();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["method"].asString(), "POST");
  EXPECT_EQ(all[0]["raw_query"].asString(), "uploadId=" + upload_id);
  EXPECT_EQ(StandIn::record_body(all[0]), "{\"parts\":[{\"eTag\":\"" + etags[1] + "\",\"partNumber\":1},{\"eTag\":\"" +
                                              etags[2] + "\",\"partNumber\":2},{\"eTag\":\"" + etags[3] +
                                              "\",\"partNumber\":3}]}");
  EXPECT_EQ(header(all[0], "x-kro-meta-origin"), "init");
  EXPECT_NE(header(all[0], "Content-Type"), "application/x-three");  // content headers go with the initiation

  std::string body;
  ASSERT_EQ(get("big/three", &body), 0);
  ASSERT_EQ(body.size(), parts[0].size() + parts[1].size() + parts[2].size());
  EXPECT_TRUE(body == parts[0] + parts[1] + parts[2]);
  HeadObjectRequest head_request(kBucket, "big/three");
  HeadObjectResponse head;
  ASSERT_EQ(client->head_object(head_request, &head), 0);
  EXPECT_EQ(head.meta.get_etag(), object_etag);
  EXPECT_EQ(head.meta.get_content_type(), "application/x-three");
  EXPECT_EQ(head.meta.get_user_meta().at("origin"), "init");
  EXPECT_EQ(service->uploads().size(), 0u);
}

TEST_F(ClientRoundTripTest, CompletionRefusesPartsTheServiceDoesNotHave) {
  const std::string upload_id = initiate("mp");
  UploadPartResponse one, two;
  ASSERT_EQ(upload_part("mp", upload_id, 1, "first", &one), 0);
  ASSERT_EQ(upload_part("mp", upload_id, 2, "second", &two), 0);
  struct Case {
    const char* name;
    std::vector<PartInfo> parts;
    int expected;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"out of order", {{2, two.etag}, {1, one.etag}}, 400, "InvalidPartOrder"},
      {"wrong tag", {{1, one.etag}, {2, one.etag}}, 400, "InvalidPart"},
      {"never uploaded", {{1, one.etag}, {3, two.etag}}, 400, "InvalidPart"},
      {"no parts", {}, 400, "InvalidRequest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompleteMultipartUploadRequest complete(kBucket, "mp", upload_id);
    complete.parts = c.parts;
    CompleteMultipartUploadResponse response;
    EXPECT_EQ(client->complete_multipart_upload(complete, &response), c.expected);
    EXPECT_EQ(response.error().code, c.code);
    EXPECT_TRUE(response.etag.empty());
  }
  EXPECT_FALSE(exists("mp"));
  EXPECT_EQ(service->uploads().size(), 1u);
}

TEST_F(ClientRoundTripTest, AbortDropsTheUploadAndItsParts) {
  const std::string upload_id = initiate("aborted");
  UploadPartResponse part;
  ASSERT_EQ(upload_part("aborted", upload_id, 1, "part one", &part), 0);
  ASSERT_EQ(service->uploads().size(), 1u);

  ASSERT_TRUE(service->clear_requests());
  AbortMultipartUploadRequest abort(kBucket, "aborted", upload_id);
  AbortMultipartUploadResponse aborted;
  ASSERT_EQ(client->abort_multipart_upload(abort, &aborted), 0) << aborted.error().code;
  Json::Value all = records();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["method"].asString(), "DELETE");
  EXPECT_EQ(all[0]["raw_query"].asString(), "uploadId=" + upload_id);
  EXPECT_EQ(service->uploads().size(), 0u);

  // The id is gone for every later step.
  UploadPartResponse late_part;
  EXPECT_EQ(upload_part("aborted", upload_id, 2, "late", &late_part), 404);
  EXPECT_EQ(late_part.error().code, "NoSuchUpload");
  CompleteMultipartUploadRequest complete(kBucket, "aborted", upload_id);
  complete.parts.push_back(PartInfo{1, part.etag});
  CompleteMultipartUploadResponse completed;
  EXPECT_EQ(client->complete_multipart_upload(complete, &completed), 404);
  EXPECT_EQ(completed.error().code, "NoSuchUpload");
  AbortMultipartUploadResponse again;
  EXPECT_EQ(client->abort_multipart_upload(abort, &again), 404);
  EXPECT_FALSE(exists("aborted"));
}

TEST_F(ClientRoundTripTest, InitiateAnsweredWithoutAnUploadIdFails) {
  for (const char* body : {R"({"bucket": "test-bucket", "key": "k"})",
                           R"({"bucket": "test-bucket", "key": "k", "uploadId": ""})",
                           R"({"bucket": "test-bucket", "key": "k", "uploadId": null})"}) {
    SCOPED_TRACE(body);
    ASSERT_TRUE(service->reset());
    Json::Value spec;
    spec["method"] = "POST";
    spec["query"] = "uploads";
    spec["count"] = -1;
    spec["status"] = 200;
    spec["body"] = body;
    spec["headers"]["Content-Type"] = "application/json";
    ASSERT_GT(service->add_fault(spec), 0);
    InitMultiUploadRequest request(kBucket, "k");
    InitMultiUploadResponse response;
    EXPECT_EQ(client->init_multipart_upload(request, &response), RET_SERVICE_ERROR);
    EXPECT_EQ(response.status, RET_SERVICE_ERROR);
    EXPECT_EQ(response.error().code, "InvalidContent");
    EXPECT_TRUE(response.upload_id.empty());
  }

  // And no part ever goes out under an empty upload id.
  ASSERT_TRUE(service->clear_requests());
  UploadPartResponse part;
  EXPECT_EQ(upload_part("k", "", 1, "data", &part), RET_ILLEGAL_ARGUMENT);
  EXPECT_EQ(records().size(), 0u);
}

TEST_F(ClientRoundTripTest, CopyKeepsOrReplacesTheMetadata) {
  const std::string data = pattern(4096, 21);
  ObjectMetaData source_meta;
  source_meta.set_content_type("image/png");
  source_meta.set_user_meta("from", "source");
  MemoryInputStream body(data.data(), static_cast<int64_t>(data.size()));
  PutObjectRequest put_request(kBucket, "src/a b");
  put_request.meta = &source_meta;
  put_request.set_stream(&body, false);
  PutObjectResponse put_response;
  ASSERT_EQ(client->put_object(put_request, &put_response), 0);

  ObjectMetaData replacement;
  replacement.set_content_type("text/x-new");
  replacement.set_user_meta("fresh", "1");
  struct Case {
    const char* name;
    const char* key;
    const char* directive;
    ObjectMetaData* meta;
    const char* content_type;
    std::map<std::string, std::string> user_meta;
  };
  const std::vector<Case> cases = {
      {"source metadata kept", "dst/kept", "", nullptr, "image/png", {{"from", "source"}}},
      {"metadata replaced", "dst/replaced", "replace", &replacement, "text/x-new", {{"fresh", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CopyObjectRequest request(kBucket, c.key);
    request.source_bucket = kBucket;
    request.source_key = "src/a b";
    request.metadata_directive = c.directive;
    request.meta = c.meta;
    CopyObjectResponse response;
    const int64_t before = wall_seconds();
    ASSERT_EQ(client->copy_object(request, &response), 0) << response.error().code;
    EXPECT_EQ(response.etag, md5_hex(data));
    EXPECT_GE(response.last_modified, before);
    EXPECT_LE(response.last_modified, wall_seconds());
    EXPECT_EQ(stored(c.key), data);

    HeadObjectRequest head_request(kBucket, c.key);
    HeadObjectResponse head;
    ASSERT_EQ(client->head_object(head_request, &head), 0);
    EXPECT_EQ(head.meta.get_content_type(), c.content_type);
    EXPECT_EQ(head.meta.get_user_meta(), c.user_meta);
  }

  // A condition that does not hold stops the copy.
  CopyObjectRequest guarded(kBucket, "dst/guarded");
  guarded.source_bucket = kBucket;
  guarded.source_key = "src/a b";
  guarded.if_match = "not-the-tag";
  CopyObjectResponse refused;
  EXPECT_EQ(client->copy_object(guarded, &refused), 412);
  EXPECT_EQ(refused.error().code, "PreconditionFailed");
  EXPECT_FALSE(exists("dst/guarded"));
}

TEST_F(ClientRoundTripTest, CopyPartsAssembleRangesOfASource) {
  const std::string source = pattern(10000, 31);
  put("src", source);
  const std::string upload_id = initiate("assembled");
  struct Part {
    int32_t number;
    int64_t start, end;
    std::string expected;
  };
  const std::vector<Part> parts = {
      {1, 0, 99, source.substr(0, 100)},
      {2, 9000, -1, source.substr(9000)},
      {3, -1, -1, source},
  };
  CompleteMultipartUploadRequest complete(kBucket, "assembled", upload_id);
  for (const Part& p : parts) {
    SCOPED_TRACE(p.number);
    CopyPartRequest request(kBucket, "assembled");
    request.source_bucket = kBucket;
    request.source_key = "src";
    request.upload_id = upload_id;
    request.part_number = p.number;
    request.range_start = p.start;
    request.range_end = p.end;
    CopyPartResponse response;
    ASSERT_EQ(client->copy_part(request, &response), 0) << response.error().code;
    EXPECT_EQ(response.etag, md5_hex(p.expected));
    EXPECT_GT(response.last_modified, 0);
    complete.parts.push_back(PartInfo{p.number, response.etag});
  }
  CompleteMultipartUploadResponse done;
  ASSERT_EQ(client->complete_multipart_upload(complete, &done), 0) << done.error().code;
  std::string body;
  ASSERT_EQ(get("assembled", &body), 0);
  EXPECT_TRUE(body == parts[0].expected + parts[1].expected + parts[2].expected);

  // A source range past its end is the service's 416.
  const std::string second = initiate("assembled");
  CopyPartRequest past(kBucket, "assembled");
  past.source_bucket = kBucket;
  past.source_key = "src";
  past.upload_id = second;
  past.part_number = 1;
  past.range_start = 10000;
  CopyPartResponse refused;
  EXPECT_EQ(client->copy_part(past, &refused), 416);
  EXPECT_TRUE(refused.etag.empty());
}

TEST_F(ClientRoundTripTest, RenameMovesTheObject) {
  put("old/name", "renamed bytes");
  put("taken", "replaced");
  struct Case {
    const char* from;
    const char* to;
  };
  for (const Case& c : std::vector<Case>{{"old/name", "new name"}, {"new name", "taken"}}) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    RenameObjectRequest request(kBucket, c.to, c.from);
    RenameObjectResponse response;
    ASSERT_EQ(client->rename_object(request, &response), 0) << response.error().code;
    EXPECT_EQ(stored(c.to), "renamed bytes");
    EXPECT_FALSE(exists(c.from));
  }
}

TEST_F(ClientRoundTripTest, DeleteRemovesTheObject) {
  put("doomed", "x");
  DeleteObjectRequest request(kBucket, "doomed");
  DeleteObjectResponse response;
  ASSERT_EQ(client->delete_object(request, &response), 0) << response.error().code;
  EXPECT_EQ(response.delete_number, 1);
  EXPECT_FALSE(response.is_truncated);
  EXPECT_FALSE(exists("doomed"));
}

TEST_F(ClientRoundTripTest, RecursiveDeleteFollowsItsToken) {
  ASSERT_TRUE(service->config(R"({"delete_page_size": 2})"));
  const std::vector<std::string> keys = {"dir", "dir/1", "dir/2", "dir/sub/3", "dir/sub/4", "dirt"};
  for (const std::string& key : keys) put(key, "x");
  std::string token;
  int32_t deleted = 0;
  int steps = 0;
  bool more = true;
  while (more && steps < 10) {
    DeleteObjectRequest request(kBucket, "dir");
    request.recursive = true;
    request.delete_token = token;
    DeleteObjectResponse response;
    ASSERT_EQ(client->delete_object(request, &response), 0) << response.error().code;
    ++steps;
    deleted += response.delete_number;
    more = response.is_truncated;
    token = response.next_delete_token;
    EXPECT_EQ(more, !token.empty());
  }
  EXPECT_EQ(steps, 3);
  EXPECT_EQ(deleted, 5);
  for (const std::string& key : keys) EXPECT_EQ(exists(key), key == "dirt") << key;
  // The token of a key with "/" travels with the slash encoded.
  const Json::Value all = records();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(header(all[all.size() - 2], "x-kro-delete-token"), "dir%2F1");
}

TEST_F(ClientRoundTripTest, RetriedStepsSendTheSameBytes) {
  const std::string data = "0123456789";
  struct Case {
    const char* name;
    const char* fault;
    std::function<int()> run;
    std::string body;
  };
  MemoryInputStream positioned(data.data(), static_cast<int64_t>(data.size()));
  std::string upload_id;
  std::string part_etag;
  const std::vector<Case> cases = {
      {"put from a stream at byte 4", R"({"method": "PUT", "status": 503})",
       [&] {
         positioned.seek(4);
         PutObjectRequest request(kBucket, "retried");
         request.set_stream(&positioned, false);
         PutObjectResponse response;
         return client->put_object(request, &response);
       },
       "456789"},
      {"upload part", R"({"method": "PUT", "query": "partNumber", "status": 500})",
       [&] {
         upload_id = initiate("retried");
         UploadPartResponse response;
         const int ret = upload_part("retried", upload_id, 1, data, &response);
         part_etag = response.etag;
         return ret;
       },
       data},
      {"complete", R"({"method": "POST", "query": "uploadId", "status": 503})",
       [&] {
         CompleteMultipartUploadRequest request(kBucket, "retried", upload_id);
         request.parts.push_back(PartInfo{1, part_etag});
         CompleteMultipartUploadResponse response;
         return client->complete_multipart_upload(request, &response);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fault(c.fault);
    ASSERT_TRUE(service->clear_requests());
    ASSERT_EQ(c.run(), 0);
    Json::Value all = records();
    // The initiation of the part case goes first.
    if (all.size() == 3u) all.removeIndex(0, nullptr);
    ASSERT_EQ(all.size(), 2u);
    // The record's status is written after the answer, so the fault marks the failed attempt.
    EXPECT_FALSE(all[0]["fault"].isNull());
    EXPECT_TRUE(all[1]["fault"].isNull());
    EXPECT_TRUE(all[1]["error"].isNull());
    EXPECT_EQ(StandIn::record_body(all[0]), StandIn::record_body(all[1]));
    EXPECT_EQ(header(all[0], "x-kro-request-id"), header(all[1], "x-kro-request-id"));
    if (!c.body.empty()) {
      EXPECT_EQ(StandIn::record_body(all[1]), c.body);
      EXPECT_EQ(header(all[1], "x-kro-content-crc32"), crc32_text(c.body));
    }
  }
  EXPECT_EQ(stored("retried"), data);
}

TEST_F(ClientRoundTripTest, MissingObjectsAnswer404) {
  // Each operation passes the service's 404 on unchanged, with its error record; none is retried.
  std::string sink;
  struct Case {
    const char* name;
    std::function<int(KroResponse**)> run;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"head", [&](KroResponse** out) {
         HeadObjectRequest r(kBucket, "missing");
         auto* response = new HeadObjectResponse();
         *out = response;
         return client->head_object(r, response);
       }, "UnknownError"},  // a HEAD answer has no error body to read
      {"get", [&](KroResponse** out) {
         GetObjectRequest r(kBucket, "missing");
         auto* response = new GetObjectResponse(&sink);
         *out = response;
         return client->get_object(r, response);
       }, "NoSuchKey"},
      {"delete", [&](KroResponse** out) {
         DeleteObjectRequest r(kBucket, "missing");
         auto* response = new DeleteObjectResponse();
         *out = response;
         return client->delete_object(r, response);
       }, "NoSuchKey"},
      {"rename", [&](KroResponse** out) {
         RenameObjectRequest r(kBucket, "target", "missing");
         auto* response = new RenameObjectResponse();
         *out = response;
         return client->rename_object(r, response);
       }, "NoSuchKey"},
      {"copy", [&](KroResponse** out) {
         CopyObjectRequest r(kBucket, "target");
         r.source_bucket = kBucket;
         r.source_key = "missing";
         auto* response = new CopyObjectResponse();
         *out = response;
         return client->copy_object(r, response);
       }, "NoSuchKey"},
      {"list of a missing bucket", [&](KroResponse** out) {
         ListObjectsRequest r("no-such-bucket");
         auto* response = new ListObjectsResponse();
         *out = response;
         return client->list_objects(r, response);
       }, "NoSuchBucket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->clear_requests());
    KroResponse* response = nullptr;
    EXPECT_EQ(c.run(&response), 404);
    std::unique_ptr<KroResponse> owned(response);
    EXPECT_EQ(response->status, 404);
    EXPECT_EQ(response->error().code, c.code);
    EXPECT_EQ(records().size(), 1u);
  }
  EXPECT_FALSE(exists("target"));
}

TEST_F(ClientRoundTripTest, PagedListing) {
  const std::vector<std::string> keys = {"a/1", "a/2", "a/b/3", "a/b/4", "b/1", "c", "d", "d/x/y", "e"};
  for (const std::string& key : keys) put(key, "v:" + key);
  struct Case {
    const char* name;
    std::string prefix, delimiter, marker;
    int32_t max_keys;
    std::vector<std::string> contents, prefixes;
    size_t pages;
  };
  const std::vector<Case> cases = {
      {"everything in one page", "", "", "", -1, keys, {}, 1},
      {"pages of two", "", "", "", 2, keys, {}, 5},
      {"prefix", "a/", "", "", 1000, {"a/1", "a/2", "a/b/3", "a/b/4"}, {}, 1},
      {"prefix in pages", "a/", "", "", 3, {"a/1", "a/2", "a/b/3", "a/b/4"}, {}, 2},
      {"marker", "", "", "c", 1000, {"d", "d/x/y", "e"}, {}, 1},
      {"delimiter", "", "/", "", 1000, {"c", "d", "e"}, {"a/", "b/", "d/"}, 1},
      // Keys and common prefixes count together towards a page.
      {"delimiter in pages", "", "/", "", 2, {"c", "d", "e"}, {"a/", "b/", "d/"}, 3},
      {"prefix and delimiter", "a/", "/", "", 1000, {"a/1", "a/2"}, {"a/b/"}, 1},
      {"nothing under the prefix", "zz", "", "", 10, {}, {}, 1},
      {"zero keys", "", "", "", 0, {}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->clear_requests());
    std::vector<std::string> contents, prefixes;
    std::string marker = c.marker;
    size_t pages = 0;
    bool truncated = true;
    while (truncated && pages < 20) {
      ListObjectsRequest request(kBucket);
      request.prefix = c.prefix;
      request.delimiter = c.delimiter;
      request.marker = marker;
      request.max_keys = c.max_keys;
      ListObjectsResponse page;
      ASSERT_EQ(client->list_objects(request, &page), 0) << page.error().code;
      ++pages;
      EXPECT_EQ(page.name, kBucket);
      EXPECT_EQ(page.prefix, c.prefix);
      EXPECT_EQ(page.delimiter, c.delimiter);
      EXPECT_EQ(page.marker, marker);
      EXPECT_EQ(page.max_keys, c.max_keys >= 0 ? c.max_keys : 1000);
      const size_t entries = page.contents.size() + page.common_prefixes.size();
      if (c.max_keys >= 0) {
        EXPECT_LE(entries, static_cast<size_t>(c.max_keys));
      }
      std::string last;
      for (const ObjectSummary& summary : page.contents) {
        contents.push_back(summary.key);
        EXPECT_EQ(summary.size, static_cast<int64_t>(2 + summary.key.size()));
        EXPECT_EQ(summary.etag, md5_hex("v:" + summary.key));
        EXPECT_GT(summary.last_modified, 0);
        EXPECT_EQ(summary.storage_class, "STANDARD");
        EXPECT_EQ(summary.owner_id, "stand-in");
        last = std::max(last, summary.key);
      }
      for (const std::string& p : page.common_prefixes) {
        prefixes.push_back(p);
        last = std::max(last, p);
      }
      truncated = page.is_truncated;
      if (truncated) {
        EXPECT_EQ(page.next_marker, last);
        marker = page.next_marker;
      } else {
        EXPECT_TRUE(page.next_marker.empty());
      }
    }
    EXPECT_FALSE(truncated);
    EXPECT_EQ(contents, c.contents);
    EXPECT_EQ(prefixes, c.prefixes);
    EXPECT_EQ(pages, c.pages);

    // Only the fields that are set reach the query.
    const Json::Value all = records();
    ASSERT_EQ(all.size(), pages);
    const Json::Value& query = all[0]["query"];
    EXPECT_EQ(query.isMember("prefix"), !c.prefix.empty());
    EXPECT_EQ(query.isMember("delimiter"), !c.delimiter.empty());
    EXPECT_EQ(query.isMember("marker"), !c.marker.empty());
    EXPECT_EQ(query.isMember("maxKeys"), c.max_keys >= 0);
    if (c.max_keys >= 0) {
      EXPECT_EQ(query["maxKeys"].asString(), std::to_string(c.max_keys));
    }
  }
}

TEST_F(ClientRoundTripTest, ChecksumHeadersAreAcceptedAndAMismatchIsRefused) {
  const std::string data = "123456789";
  struct Case {
    const char* name;
    bool part;  // an upload part instead of a put
    bool md5_option, crc32, crc32c;
    std::string given_crc32, given_crc32c, custom_md5;
    int expected;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"default", false, false, true, false, "", "", "", 0, ""},
      {"crc32c too", false, false, true, true, "", "", "", 0, ""},
      {"content-md5", false, true, true, false, "", "", "", 0, ""},
      {"all three", false, true, true, true, "", "", "", 0, ""},
      {"none", false, false, false, false, "", "", "", 0, ""},
      {"part with all three", true, true, true, true, "", "", "", 0, ""},
      {"given crc32 matches", false, false, true, false, "3421780262", "", "", 0, ""},
      {"wrong crc32", false, false, true, false, "12345", "", "", 400, "BadDigest"},
      {"wrong crc32c", false, false, true, true, "", "12345", "", 400, "BadDigest"},
      {"crc32 not a number", false, false, true, false, "abc", "", "", 400, "InvalidDigest"},
      {"wrong content-md5", false, false, true, false, "", "", md5_base64("other"), 400, "BadDigest"},
      {"part with wrong crc32", true, false, true, false, "1", "", "", 400, "BadDigest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->reset());
    ClientOptions o = options();
    o.calc_content_md5 = c.md5_option;
    auto md5_client = make_client(o);
    std::string upload_id;
    if (c.part) upload_id = initiate("sum");
    ASSERT_TRUE(service->clear_requests());

    MemoryInputStream body(data.data(), static_cast<int64_t>(data.size()));
    KroResponse* response = nullptr;
    int ret;
    if (c.part) {
      UploadPartRequest request(kBucket, "sum", upload_id, 1);
      request.set_stream(&body, false);
      request.calc_crc32 = c.crc32;
      request.calc_crc32c = c.crc32c;
      request.content_crc32 = c.given_crc32;
      request.content_crc32c = c.given_crc32c;
      auto* part_response = new UploadPartResponse();
      response = part_response;
      ret = md5_client->upload_part(request, part_response);
    } else {
      PutObjectRequest request(kBucket, "sum");
      request.set_stream(&body, false);
      request.calc_crc32 = c.crc32;
      request.calc_crc32c = c.crc32c;
      request.content_crc32 = c.given_crc32;
      request.content_crc32c = c.given_crc32c;
      if (!c.custom_md5.empty()) {
        request.custom_header_name = "Content-MD5";
        request.custom_header_value = c.custom_md5;
      }
      auto* put_response = new PutObjectResponse();
      response = put_response;
      ret = md5_client->put_object(request, put_response);
    }
    std::unique_ptr<KroResponse> owned(response);
    EXPECT_EQ(ret, c.expected);
    EXPECT_EQ(response->error().code, c.code);

    const Json::Value all = records();
    ASSERT_EQ(all.size(), 1u);
    const Json::Value& record = all[0];
    const std::string crc32 = c.given_crc32.empty() ? "3421780262" : c.given_crc32;
    EXPECT_EQ(header(record, "x-kro-content-crc32"), c.crc32 || !c.given_crc32.empty() ? crc32 : "");
    EXPECT_EQ(has_header(record, "x-kro-content-crc32"), c.crc32 || !c.given_crc32.empty());
    const std::string crc32c = c.given_crc32c.empty() ? "3808858755" : c.given_crc32c;
    EXPECT_EQ(header(record, "x-kro-content-crc32c"), c.crc32c || !c.given_crc32c.empty() ? crc32c : "");
    if (c.md5_option) {
      EXPECT_EQ(header(record, "Content-MD5"), "JfnnlDI7RTiF9RgfG2JNCw==");
    } else {
      EXPECT_EQ(header(record, "Content-MD5"), c.custom_md5);
    }
    if (c.expected != 0) {
      if (!c.part) {
        EXPECT_FALSE(exists("sum"));
      }
      continue;
    }
    // The service answers with its own checksums, which the response keeps.
    EXPECT_EQ(response->content_crc32, "3421780262");
    EXPECT_EQ(response->content_crc32c, c.crc32c ? "3808858755" : "");
    if (!c.part) {
      EXPECT_EQ(stored("sum"), data);
    }
  }
}

TEST_F(ClientRoundTripTest, ContentLengthCountsFromTheStreamPosition) {
  const std::string data = "0123456789";
  // A wrong length stalls the transfer until the time-out; fail fast instead.
  ClientOptions o = options();
  o.timeout_s = 5;
  o.max_retries = 0;
  client = make_client(o);
  for (bool part : {false, true}) {
    SCOPED_TRACE(part ? "upload part" : "put");
    ASSERT_TRUE(service->reset());
    std::string upload_id;
    if (part) upload_id = initiate("positioned");
    ASSERT_TRUE(service->clear_requests());
    MemoryInputStream body(data.data(), static_cast<int64_t>(data.size()));
    ASSERT_EQ(body.seek(4), 4);
    int ret;
    std::string etag;
    if (part) {
      UploadPartRequest request(kBucket, "positioned", upload_id, 1);
      request.set_stream(&body, false);
      UploadPartResponse response;
      ret = client->upload_part(request, &response);
      etag = response.etag;
    } else {
      PutObjectRequest request(kBucket, "positioned");
      request.set_stream(&body, false);
      PutObjectResponse response;
      ret = client->put_object(request, &response);
    }
    ASSERT_EQ(ret, 0);
    const Json::Value all = records();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(header(all[0], "Content-Length"), "6");
    EXPECT_EQ(StandIn::record_body(all[0]), "456789");
    EXPECT_EQ(header(all[0], "x-kro-content-crc32"), crc32_text("456789"));
    if (part) {
      EXPECT_EQ(etag, md5_hex("456789"));
    } else {
      EXPECT_EQ(stored("positioned"), "456789");
    }
  }
}

}  // namespace
}  // namespace vek_test

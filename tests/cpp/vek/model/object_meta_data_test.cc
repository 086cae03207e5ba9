/*
 * Tests how ObjectMetaData reads response headers, copies and moves its values, and how
 * ObjectMetaRequest writes a record out as request headers. load_from_headers sets only the fields
 * whose headers are present, so repeated loads accumulate; instance_length and the restore fields
 * are recomputed from stored values even when the map is empty. String fields are held behind
 * pointers, and the has_ checks tell an absent value from an empty one. ObjectMetaRequest either
 * borrows its record or, with owns_meta set, deletes it.
 */
#include "krosdk/vek/model/object_meta_data.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../request/wire_test_util.h"
#include "krosdk/http/http_request.h"
#include "krosdk/vek/model/object_meta_request.h"

using namespace halvo::vek::cppsdk;

namespace {

typedef std::map<std::string, std::string> HeaderMap;

// A length of -1 marks it as unknown. get_storage_class returns "STANDARD" while has_storage_class
// is still false.
TEST(ObjectMetaDataTest, DefaultsBeforeAnyHeader) {
  ObjectMetaData meta;
  meta.load_from_headers(HeaderMap());
  EXPECT_EQ(meta.content_length, -1);
  EXPECT_EQ(meta.instance_length, -1);
  EXPECT_EQ(meta.last_modified, 0);
  EXPECT_EQ(meta.expires, 0);
  EXPECT_EQ(meta.next_append_offset, 0u);
  EXPECT_FALSE(meta.has_etag());
  EXPECT_FALSE(meta.has_content_type());
  EXPECT_FALSE(meta.has_storage_class());
  EXPECT_FALSE(meta.has_restore());
  EXPECT_EQ(meta.get_storage_class(), "STANDARD");
  EXPECT_EQ(meta.get_etag(), "");
  EXPECT_TRUE(meta.user_meta.empty());
}

// One header value and what a field reads from it.
struct ValueCase {
  std::string header;
  std::string value;
  std::function<std::string(const ObjectMetaData&)> field;
  std::string expected;
};

TEST(ObjectMetaDataTest, ReadsHeaderValues) {
  // The brackets tell an empty etag ("[]") from an absent one.
  auto etag = [](const ObjectMetaData& m) { return m.has_etag() ? "[" + m.get_etag() + "]" : std::string("absent"); };
  auto instance = [](const ObjectMetaData& m) { return std::to_string(m.instance_length); };
  auto length = [](const ObjectMetaData& m) { return std::to_string(m.content_length); };
  auto append = [](const ObjectMetaData& m) { return std::to_string(m.next_append_offset); };
  // An expiry with no quote is the whole value. With a single quote it is the text on one side of
  // it: a leading quote gives what follows, and an inner quote gives what precedes. The ongoing
  // flag follows a quoted true.
  auto expiry = [](const ObjectMetaData& m) {
    return m.get_restore_expiry() + (m.restore_in_progress ? "|ongoing" : "|done");
  };
  // An etag loses its quotes only when it both starts and ends with one, so a lone '"' stays. A
  // content-range total of "*" reads as 0, and a missing "/" leaves -1. A non-numeric
  // content-length reads 0, a leading space is skipped, and overflow clamps to the int64 maximum.
  // The append offset accepts only a fully numeric value; "12x" gives 0.
  const std::vector<ValueCase> cases = {
      {"etag", "\"abc\"", etag, "[abc]"},
      {"etag", "\"", etag, "[\"]"},
      {"etag", "\"\"", etag, "[]"},
      {"etag", "abc\"", etag, "[abc\"]"},
      {"etag", "\"abc", etag, "[\"abc]"},
      {"etag", "", etag, "[]"},
      {"content-range", "bytes 0-99/1000", instance, "1000"},
      {"content-range", "bytes 0-99/*", instance, "0"},
      {"content-range", "bytes 0-99", instance, "-1"},
      {"content-length", "abc", length, "0"},
      {"content-length", " 123", length, "123"},
      {"content-length", "99999999999999999999", length, "9223372036854775807"},
      {"x-kro-next-append-offset", "12x", append, "0"},
      {"x-kro-next-append-offset", "", append, "0"},
      {"x-kro-next-append-offset", "42", append, "42"},
      {"x-kro-restore", "ongoing-request=\"false\", expiry-date=\"Fri, 21 Dec 2012 00:00:00 GMT\"", expiry,
       "Fri, 21 Dec 2012 00:00:00 GMT|done"},
      {"x-kro-restore", "ongoing-request=\"true\"", expiry, "true|ongoing"},
      {"x-kro-restore", "no quotes", expiry, "no quotes|done"},
      {"x-kro-restore", "\"after", expiry, "after|done"},
      {"x-kro-restore", "before\"after", expiry, "before|done"},
  };
  // A fresh record for each case keeps earlier values from carrying over, since loading only adds.
  for (const ValueCase& c : cases) {
    ObjectMetaData meta;
    meta.load_from_headers(HeaderMap{{c.header, c.value}});
    EXPECT_EQ(c.field(meta), c.expected) << c.header << ": " << c.value;
  }
}

TEST(ObjectMetaDataTest, ReadsEveryFieldFromItsHeader) {
  ObjectMetaData meta;
  meta.load_from_headers(HeaderMap{
      {"content-length", "100"},
      {"last-modified", "Tue, 02 Jan 2024 03:04:05 GMT"},
      {"content-md5", "md5"},
      {"x-kro-content-sha256", "sha"},
      {"content-range", "bytes 0-99/5000"},
      {"etag", "\"tag\""},
      {"content-type", "text/plain"},
      {"content-disposition", "inline"},
      {"content-encoding", "gzip"},
      {"cache-control", "no-cache"},
      {"expires", "Tue, 02 Jan 2024 03:04:05 GMT"},
      {"x-kro-storage-class", "COLD"},
      {"x-kro-version-id", "v1"},
      {"x-kro-object-type", "File"},
      {"x-kro-process", "ignored"},
  });
  EXPECT_EQ(meta.content_length, 100);
  // last-modified and expires are parsed from the same text into the same epoch seconds.
  EXPECT_EQ(meta.last_modified, 1704164645);
  EXPECT_EQ(meta.get_content_md5(), "md5");
  EXPECT_EQ(meta.get_content_sha256(), "sha");
  EXPECT_EQ(meta.get_content_range(), "bytes 0-99/5000");
  EXPECT_EQ(meta.instance_length, 5000);
  EXPECT_EQ(meta.get_etag(), "tag");
  EXPECT_EQ(meta.get_content_type(), "text/plain");
  EXPECT_EQ(meta.get_content_disposition(), "inline");
  EXPECT_EQ(meta.get_content_encoding(), "gzip");
  EXPECT_EQ(meta.get_cache_control(), "no-cache");
  EXPECT_EQ(meta.expires, 1704164645);
  EXPECT_EQ(meta.get_storage_class(), "COLD");
  EXPECT_EQ(meta.get_version_id(), "v1");
  EXPECT_EQ(meta.get_object_type(), "File");
  // The process header only goes out.
  EXPECT_FALSE(meta.has_process());

  // A second answer without these headers keeps what the first gave.
  meta.load_from_headers(HeaderMap{{"content-type", "application/json"}});
  EXPECT_EQ(meta.get_content_type(), "application/json");
  EXPECT_EQ(meta.get_etag(), "tag");
  EXPECT_EQ(meta.content_length, 100);
}

// The values were set before the load, yet the empty load still derives 77 from the total after
// '/' and the in-progress flag from the quoted true, whatever the key is named.
TEST(ObjectMetaDataTest, DerivedFieldsFollowValuesSetEarlier) {
  ObjectMetaData meta;
  meta.set_content_range("bytes 5-9/77");
  meta.set_restore("x=\"true\"");
  meta.load_from_headers(HeaderMap());
  EXPECT_EQ(meta.instance_length, 77);
  EXPECT_TRUE(meta.restore_in_progress);
  EXPECT_EQ(meta.get_restore_expiry(), "true");
}

// Only names with the full "x-kro-meta-" prefix and a non-empty rest become user metadata, with
// the prefix removed; the near misses are skipped, and the existing "kept" entry survives the
// load.
TEST(ObjectMetaDataTest, UserMetaIsTheRunAfterThePrefix) {
  ObjectMetaData meta;
  meta.user_meta["kept"] = "old";
  meta.load_from_headers(HeaderMap{
      {"x-kro-mesa", "no"},
      {"x-kro-meta-", "2"},
      {"x-kro-meta-a", "1"},
      {"x-kro-meta-b-c", "3"},
      {"x-kro-metadata", "no"},
      {"x-kro-meta", "no"},
  });
  EXPECT_EQ(meta.user_meta, (std::map<std::string, std::string>{{"a", "1"}, {"b-c", "3"}, {"kept", "old"}}));

  // The integer is stored as signed decimal text.
  meta.set_user_meta_int("n", -42);
  EXPECT_EQ(meta.user_meta["n"], "-42");
}

// Copy assignment makes fields absent in the source absent in the target, and the distinct etag
// pointers show the strings are not shared. Move assignment hands over the same pointer and leaves
// the source without values.
TEST(ObjectMetaDataTest, CopyIsDeepAndMoveEmptiesTheSource) {
  ObjectMetaData source;
  source.set_etag("e");
  source.set_content_type("t");
  source.content_length = 9;
  source.user_meta["k"] = "v";
  source.set_restore("r");
  source.restore_expiry = "x";

  ObjectMetaData target;
  target.set_cache_control("stale");
  target = source;
  EXPECT_FALSE(target.has_cache_control());  // absent in the source, so freed in the target
  EXPECT_EQ(target.get_etag(), "e");
  EXPECT_EQ(target.content_length, 9);
  target.set_etag("changed");
  EXPECT_EQ(source.get_etag(), "e");
  EXPECT_NE(target.etag.get(), source.etag.get());

  ObjectMetaData moved;
  moved.set_cache_control("stale");
  const std::string* etag_text = source.etag.get();
  moved = std::move(source);
  EXPECT_EQ(moved.etag.get(), etag_text);
  EXPECT_FALSE(moved.has_cache_control());
  EXPECT_EQ(moved.user_meta.size(), 1u);
  EXPECT_EQ(moved.get_restore_expiry(), "x");
  EXPECT_FALSE(source.has_etag());
  EXPECT_FALSE(source.has_content_type());
  EXPECT_FALSE(source.has_restore());
  EXPECT_TRUE(source.user_meta.empty());
  EXPECT_EQ(source.get_restore_expiry(), "");
}

// Content headers come first in a fixed order, then storage class and process, then user metadata
// in map key order ('a' before 'b' despite insertion order). Etag, MD5, version id and length are
// set but never written. An empty but set storage class is still sent, listed with ';'. Expires is
// formatted as an HTTP date. The method stays unknown after fill_request.
TEST(ObjectMetaRequestTest, WritesContentHeadersThenUserMetaInOrder) {
  ObjectMetaData meta;
  meta.set_process("p");
  meta.set_storage_class("");
  meta.expires = 1704164645;
  meta.set_cache_control("no-cache");
  meta.set_content_encoding("gzip");
  meta.set_content_disposition("inline");
  meta.set_content_type("text/plain");
  meta.set_etag("never");
  meta.set_content_md5("never");
  meta.set_version_id("never");
  meta.content_length = 5;
  meta.user_meta["b"] = "2";
  meta.user_meta["a"] = "1";

  ObjectMetaRequest request("bkt", "key");
  request.meta = &meta;
  HttpRequest http;
  EXPECT_EQ(request.fill_request(http, false), 0);
  EXPECT_EQ(http.method, HTTP_UNKNOWN);
  EXPECT_EQ(vek_test::header_lines(http), (std::vector<std::string>{
                                              "Content-Type:text/plain",
                                              "Content-Disposition:inline",
                                              "Content-Encoding:gzip",
                                              "Cache-Control:no-cache",
                                              "Expires:Tue, 02 Jan 2024 03:04:05 GMT",
                                              "x-kro-storage-class;",
                                              "x-kro-process:p",
                                              "x-kro-meta-a:1",
                                              "x-kro-meta-b:2",
                                          }));
}

// A null record, or an expires of 0 or below, adds no headers at all.
TEST(ObjectMetaRequestTest, SendsNothingWithoutMetaOrSetFields) {
  struct Case {
    const char* name;
    bool with_meta;
    int64_t expires;
  };
  for (const Case& c : {Case{"no record", false, 0}, Case{"expires 0", true, 0}, Case{"expires -1", true, -1}}) {
    ObjectMetaData meta;
    meta.expires = c.expires;
    ObjectMetaRequest request("bkt", "key");
    request.meta = c.with_meta ? &meta : nullptr;
    HttpRequest http;
    EXPECT_EQ(request.fill_request(http, false), 0);
    EXPECT_TRUE(vek_test::header_lines(http).empty()) << c.name;
  }
}

// With owns_meta set, deleting the request deletes its record; a borrowed record outlives the
// request's scope unchanged.
TEST(ObjectMetaRequestTest, OwnedRecordIsDeletedWithTheRequest) {
  // The sanitizer build reports a leak or a double free if ownership is wrong.
  auto* owned = new ObjectMetaRequest("bkt", "key");
  owned->meta = new ObjectMetaData();
  owned->owns_meta = true;
  delete owned;

  ObjectMetaData borrowed;
  borrowed.set_etag("still here");
  {
    ObjectMetaRequest request("bkt", "key");
    request.meta = &borrowed;
  }
  EXPECT_EQ(borrowed.get_etag(), "still here");
}

}  // namespace

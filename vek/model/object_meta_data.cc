/*
 * Holds an object's metadata as read from response headers. load_from_headers copies each known
 * header into a field, derives the restore state, instance length and bare etag from other fields,
 * and gathers the prefixed user entries into user_meta. Text fields are optional and stay absent
 * until set. Copy and move go through copy_from and move_from, and copy_text duplicates each
 * present text. Readers of an absent field get a string made at load instead of a null.
 */
#include "krosdk/vek/model/object_meta_data.h"

#include <cstdlib>

#include "krosdk/util/utils.h"

namespace halvo {
namespace vek {
namespace cppsdk {

namespace {

const char kUserMetaPrefix[] = "x-kro-meta-";
// Made at load: the guard of a function-local static would hang a child forked while another thread
// built it.
const std::string* const kEmptyText = new std::string();
const std::string* const kStandardClass = new std::string("STANDARD");

// The lookup uses the map's own ordering, so a header stored as Content-Length is not found by
// content-length. The pointer points into the map and is valid only while the map is.
const std::string* find_header(const std::map<std::string, std::string>& headers, const char* name) {
  auto it = headers.find(name);
  return it == headers.end() ? nullptr : &it->second;
}

// strtoll semantics: blanks and a sign accepted, stops at the first non-digit, saturates.
int64_t parse_signed(const std::string& text) { return static_cast<int64_t>(strtoll(text.c_str(), nullptr, 10)); }

// The text between the last two double quotes of a restore state such as
// ongoing-request="false", expiry-date="...".
std::string restore_expiry_of(const std::string& restore) {
  // For ongoing-request="false", expiry-date="X", j is the final quote and i is the quote before
  // X, which gives X. With no quote the whole text is returned. With a single quote the text
  // before it is returned, or the text after it when it comes first.
  size_t j = restore.rfind('"');
  if (j == std::string::npos) return restore;
  if (j == 0) return restore.substr(1);
  size_t i = restore.rfind('"', j - 1);
  if (i == std::string::npos) return restore.substr(0, j);
  return restore.substr(i + 1, j - i - 1);
}

}  // namespace

ObjectMetaData::ObjectMetaData(const ObjectMetaData& other) { copy_from(other); }

ObjectMetaData::ObjectMetaData(ObjectMetaData&& other) noexcept { move_from(other); }

ObjectMetaData& ObjectMetaData::operator=(const ObjectMetaData& other) {
  if (this != &other) copy_from(other);
  return *this;
}

ObjectMetaData& ObjectMetaData::operator=(ObjectMetaData&& other) noexcept {
  if (this != &other) move_from(other);
  return *this;
}

// An absent text reads as one shared empty string, so the reference stays valid after this object
// is gone.
const std::string& ObjectMetaData::text_or_empty(const OptionalText& text) {
  return text ? *text : *kEmptyText;
}

// An existing string is assigned in place, which reuses its storage. Only an absent field gets a
// new string.
void ObjectMetaData::set_text(OptionalText& text, const std::string& value) {
  if (text) {
    *text = value;
  } else {
    text.reset(new std::string(value));
  }
}

// Absence carries over: a field that is set here but absent in from is cleared, not left with its
// old value.
void ObjectMetaData::copy_text(OptionalText& to, const OptionalText& from) {
  if (from) {
    set_text(to, *from);
  } else {
    to.reset();
  }
}

// An object with no reported storage class reads as STANDARD, where text_or_empty would give an
// empty string.
const std::string& ObjectMetaData::get_storage_class() const {
  return storage_class ? *storage_class : *kStandardClass;
}

void ObjectMetaData::copy_from(const ObjectMetaData& other) {
  content_length = other.content_length;
  instance_length = other.instance_length;
  last_modified = other.last_modified;
  copy_text(content_md5, other.content_md5);
  copy_text(content_sha256, other.content_sha256);
  copy_text(content_range, other.content_range);
  copy_text(etag, other.etag);
  copy_text(content_type, other.content_type);
  copy_text(content_disposition, other.content_disposition);
  copy_text(content_encoding, other.content_encoding);
  copy_text(cache_control, other.cache_control);
  copy_text(process, other.process);
  expires = other.expires;
  copy_text(storage_class, other.storage_class);
  copy_text(version_id, other.version_id);
  user_meta = other.user_meta;
  next_append_offset = other.next_append_offset;
  copy_text(object_type, other.object_type);
  copy_text(restore, other.restore);
  restore_in_progress = other.restore_in_progress;
  restore_expiry = other.restore_expiry;
}

void ObjectMetaData::move_from(ObjectMetaData& other) noexcept {
  content_length = other.content_length;
  instance_length = other.instance_length;
  last_modified = other.last_modified;
  content_md5 = std::move(other.content_md5);
  content_sha256 = std::move(other.content_sha256);
  content_range = std::move(other.content_range);
  etag = std::move(other.etag);
  content_type = std::move(other.content_type);
  content_disposition = std::move(other.content_disposition);
  content_encoding = std::move(other.content_encoding);
  cache_control = std::move(other.cache_control);
  process = std::move(other.process);
  expires = other.expires;
  storage_class = std::move(other.storage_class);
  version_id = std::move(other.version_id);
  user_meta = std::move(other.user_meta);
  // The map and the expiry are cleared so the source is left empty, not in an unspecified
  // moved-from state.
  other.user_meta.clear();
  next_append_offset = other.next_append_offset;
  object_type = std::move(other.object_type);
  restore = std::move(other.restore);
  restore_in_progress = other.restore_in_progress;
  restore_expiry = std::move(other.restore_expiry);
  other.restore_expiry.clear();
}

void ObjectMetaData::set_user_meta_int(const std::string& name, int32_t value) {
  user_meta[name] = int_to_string(value);
}

// Only headers that are present change a field. Absent ones leave earlier values in place, so two
// calls merge two header sets.
void ObjectMetaData::load_from_headers(const std::map<std::string, std::string>& headers) {
  const std::string* value = nullptr;
  if ((value = find_header(headers, "content-length")) != nullptr) content_length = parse_signed(*value);
  if ((value = find_header(headers, "last-modified")) != nullptr) last_modified = parse_rfc1123_time(*value);
  if ((value = find_header(headers, "content-md5")) != nullptr) set_text(content_md5, *value);
  if ((value = find_header(headers, "x-kro-content-sha256")) != nullptr) set_text(content_sha256, *value);
  if ((value = find_header(headers, "content-range")) != nullptr) set_text(content_range, *value);
  if ((value = find_header(headers, "x-kro-restore")) != nullptr) set_text(restore, *value);

  // These look at the fields, so a value set before this call counts too.
  if (restore) {
    // Any occurrence of true counts, so ongoing-request="true" marks the restore as running.
    restore_in_progress = restore->find("true") != std::string::npos;
    restore_expiry = restore_expiry_of(*restore);
  }
  if (content_range) {
    size_t slash = content_range->find('/');
    // For bytes 0-99/1000, the text after the slash gives 1000. A * there parses as 0.
    if (slash != std::string::npos) instance_length = parse_signed(content_range->substr(slash + 1));
  }

  if ((value = find_header(headers, "etag")) != nullptr) set_text(etag, *value);
  // Only a quote at both ends is stripped, so "abc" becomes abc, while a lone quote or W/"abc"
  // stays as it is. The test reads the field, so an etag set before this call is unquoted too.
  if (etag && etag->size() > 1 && etag->front() == '"' && etag->back() == '"') {
    *etag = etag->substr(1, etag->size() - 2);
  }

  if ((value = find_header(headers, "content-type")) != nullptr) set_text(content_type, *value);
  if ((value = find_header(headers, "content-disposition")) != nullptr) set_text(content_disposition, *value);
  if ((value = find_header(headers, "content-encoding")) != nullptr) set_text(content_encoding, *value);
  if ((value = find_header(headers, "cache-control")) != nullptr) set_text(cache_control, *value);
  if ((value = find_header(headers, "expires")) != nullptr) expires = parse_rfc1123_time(*value);
  if ((value = find_header(headers, "x-kro-storage-class")) != nullptr) set_text(storage_class, *value);
  if ((value = find_header(headers, "x-kro-version-id")) != nullptr) set_text(version_id, *value);
  if ((value = find_header(headers, "x-kro-object-type")) != nullptr) set_text(object_type, *value);

  if ((value = find_header(headers, "x-kro-next-append-offset")) != nullptr) {
    const char* start = value->c_str();
    char* end = nullptr;
    unsigned long long parsed = strtoull(start, &end, 10);
    // strtoull must consume the whole value. 12abc gives 0, and so does an empty value.
    next_append_offset = (end == start + value->size()) ? static_cast<uint64_t>(parsed) : 0;
  }

  // The map is sorted, so the user's entries form one run after the bare prefix.
  const std::string prefix = kUserMetaPrefix;
  // upper_bound skips a header named exactly x-kro-meta-, which would give an empty user name.
  // x-kro-meta-color is stored as color and replaces any entry of that name already in user_meta.
  for (auto it = headers.upper_bound(prefix); it != headers.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    user_meta[it->first.substr(prefix.size())] = it->second;
  }
}

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo

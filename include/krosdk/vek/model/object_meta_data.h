// An object's metadata as the service carries it in HTTP headers. Read from the answers of head and
// get, written as request headers by put, copy and multipart initiation. Used by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace halvo {
namespace vek {
namespace cppsdk {

class ObjectMetaData {
 public:
  // Absent (null) until first set; a set but empty text still counts as set.
  typedef std::unique_ptr<std::string> OptionalText;

  ObjectMetaData() = default;
  ObjectMetaData(const ObjectMetaData& other);
  ObjectMetaData(ObjectMetaData&& other) noexcept;
  ObjectMetaData& operator=(const ObjectMetaData& other);
  // Takes every text over and leaves the source's texts absent and its user metadata empty.
  ObjectMetaData& operator=(ObjectMetaData&& other) noexcept;
  ~ObjectMetaData() = default;

  // Fills from a completed response's headers (lower-case names); fields whose header is absent keep
  // their value.
  void load_from_headers(const std::map<std::string, std::string>& headers);
  void set_user_meta_int(const std::string& name, int32_t value);

  int64_t get_content_length() const { return content_length; }
  void set_content_length(int64_t value) { content_length = value; }
  int64_t get_instance_length() const { return instance_length; }
  void set_instance_length(int64_t value) { instance_length = value; }
  int64_t get_last_modified() const { return last_modified; }
  void set_last_modified(int64_t value) { last_modified = value; }
  int64_t get_expires() const { return expires; }
  void set_expires(int64_t value) { expires = value; }
  uint64_t get_next_append_offset() const { return next_append_offset; }
  void set_next_append_offset(uint64_t value) { next_append_offset = value; }
  bool get_restore_in_progress() const { return restore_in_progress; }
  const std::string& get_restore_expiry() const { return restore_expiry; }
  const std::map<std::string, std::string>& get_user_meta() const { return user_meta; }
  void set_user_meta(const std::string& name, const std::string& value) { user_meta[name] = value; }

  // Optional texts: the getter gives "" when absent ("STANDARD" for the storage class).
  const std::string& get_content_md5() const { return text_or_empty(content_md5); }
  void set_content_md5(const std::string& value) { set_text(content_md5, value); }
  bool has_content_md5() const { return content_md5 != nullptr; }
  const std::string& get_content_sha256() const { return text_or_empty(content_sha256); }
  void set_content_sha256(const std::string& value) { set_text(content_sha256, value); }
  bool has_content_sha256() const { return content_sha256 != nullptr; }
  const std::string& get_content_range() const { return text_or_empty(content_range); }
  void set_content_range(const std::string& value) { set_text(content_range, value); }
  bool has_content_range() const { return content_range != nullptr; }
  const std::string& get_etag() const { return text_or_empty(etag); }
  void set_etag(const std::string& value) { set_text(etag, value); }
  bool has_etag() const { return etag != nullptr; }
  const std::string& get_content_type() const { return text_or_empty(content_type); }
  void set_content_type(const std::string& value) { set_text(content_type, value); }
  bool has_content_type() const { return content_type != nullptr; }
  const std::string& get_content_disposition() const { return text_or_empty(content_disposition); }
  void set_content_disposition(const std::string& value) { set_text(content_disposition, value); }
  bool has_content_disposition() const { return content_disposition != nullptr; }
  const std::string& get_content_encoding() const { return text_or_empty(content_encoding); }
  void set_content_encoding(const std::string& value) { set_text(content_encoding, value); }
  bool has_content_encoding() const { return content_encoding != nullptr; }
  const std::string& get_cache_control() const { return text_or_empty(cache_control); }
  void set_cache_control(const std::string& value) { set_text(cache_control, value); }
  bool has_cache_control() const { return cache_control != nullptr; }
  const std::string& get_process() const { return text_or_empty(process); }
  void set_process(const std::string& value) { set_text(process, value); }
  bool has_process() const { return process != nullptr; }
  const std::string& get_storage_class() const;
  void set_storage_class(const std::string& value) { set_text(storage_class, value); }
  bool has_storage_class() const { return storage_class != nullptr; }
  const std::string& get_version_id() const { return text_or_empty(version_id); }
  void set_version_id(const std::string& value) { set_text(version_id, value); }
  bool has_version_id() const { return version_id != nullptr; }
  const std::string& get_object_type() const { return text_or_empty(object_type); }
  void set_object_type(const std::string& value) { set_text(object_type, value); }
  bool has_object_type() const { return object_type != nullptr; }
  const std::string& get_restore() const { return text_or_empty(restore); }
  void set_restore(const std::string& value) { set_text(restore, value); }
  bool has_restore() const { return restore != nullptr; }

  int64_t content_length = -1;
  int64_t instance_length = -1;
  // Seconds since the epoch (UTC).
  int64_t last_modified = 0;
  OptionalText content_md5;
  OptionalText content_sha256;
  OptionalText content_range;
  // Without its enclosing double quotes.
  OptionalText etag;
  OptionalText content_type;
  OptionalText content_disposition;
  OptionalText content_encoding;
  OptionalText cache_control;
  OptionalText process;
  // Seconds since the epoch (UTC); sent only when greater than 0.
  int64_t expires = 0;
  OptionalText storage_class;
  OptionalText version_id;
  // Sorted by name, so the "x-kro-meta-" headers go out in a stable order.
  std::map<std::string, std::string> user_meta;
  uint64_t next_append_offset = 0;
  OptionalText object_type;
  OptionalText restore;
  bool restore_in_progress = false;
  std::string restore_expiry;

 private:
  static const std::string& text_or_empty(const OptionalText& text);
  static void set_text(OptionalText& text, const std::string& value);
  static void copy_text(OptionalText& to, const OptionalText& from);
  void copy_from(const ObjectMetaData& other);
  void move_from(ObjectMetaData& other) noexcept;
};

}  // namespace cppsdk
}  // namespace vek
}  // namespace halvo

#include "services/kick_api/records.hpp"

#include "core/json_fields.hpp"

namespace vantorel::services::kick_api {

using core::json::MissingMembers;
using core::json::Reader;
using core::json::ReadResult;

namespace {

// The channel's verified mark arrives in two shapes: the v2 answer sends a
// boolean, the v1 answer sends the verification record (an object) for a
// verified channel and null for any other. Both read as one flag.
struct VerifiedMark {
  bool& value;
};

ReadResult<void> read_value(Reader& r, VerifiedMark& out) {
  auto kind = r.peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == core::json::ValueKind::Null) {
    out.value = false;
    return r.read_null();
  }
  if (*kind == core::json::ValueKind::Object) {
    out.value = true;
    return r.skip_value();
  }
  auto flag = r.expect_bool();
  if (!flag) return std::unexpected(std::move(flag.error()));
  out.value = *flag;
  return {};
}

// The fields of each record in declaration order; the JSON key is the field name.
template <class F>
void visit_fields(KickUser& r, F&& f) {
  f("username", r.username);
  f("profile_pic", r.profile_pic);
}

template <class F>
void visit_fields(KickCategory& r, F&& f) {
  f("name", r.name);
}

template <class F>
void visit_fields(KickLivestream& r, F&& f) {
  f("session_title", r.session_title);
  f("viewer_count", r.viewer_count);
  f("categories", r.categories);
  f("start_time", r.start_time);
  f("created_at", r.created_at);
}

template <class F>
void visit_fields(KickChatroom& r, F&& f) {
  f("id", r.id);
}

template <class F>
void visit_fields(KickChannelResponse& r, F&& f) {
  f("id", r.id);
  f("slug", r.slug);
  VerifiedMark verified{r.verified};
  f("verified", verified);
  f("playback_url", r.playback_url);
  f("user", r.user);
  f("livestream", r.livestream);
  f("chatroom", r.chatroom);
}

// Every field may be left out (`verified` then stays false); the array form needs them all.
template <std::size_t N, class Record>
ReadResult<void> read_kick_record(Reader& r, std::string_view name, Record& out) {
  auto record = core::json::read_record<N, Record>(r, name, MissingMembers::KeepDefaults,
                                                   [](Record& rec, auto&& f) { visit_fields(rec, f); });
  if (!record) return std::unexpected(std::move(record.error()));
  out = std::move(*record);
  return {};
}

}  // namespace

// Found by argument-dependent lookup from the shared field readers.
static ReadResult<void> read_value(Reader& r, KickUser& out) {
  return read_kick_record<2>(r, "struct KickUser", out);
}
static ReadResult<void> read_value(Reader& r, KickCategory& out) {
  return read_kick_record<1>(r, "struct KickCategory", out);
}
static ReadResult<void> read_value(Reader& r, KickLivestream& out) {
  return read_kick_record<5>(r, "struct KickLivestream", out);
}
static ReadResult<void> read_value(Reader& r, KickChatroom& out) {
  return read_kick_record<1>(r, "struct KickChatroom", out);
}
static ReadResult<void> read_value(Reader& r, KickChannelResponse& out) {
  return read_kick_record<7>(r, "struct KickChannelResponse", out);
}

core::json::ReadResult<KickChannelResponse> parse_channel_response(std::string_view body) {
  Reader reader(body);
  KickChannelResponse response;
  if (auto ok = read_value(reader, response); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = reader.finish(); !ok) return std::unexpected(std::move(ok.error()));
  return response;
}

}  // namespace vantorel::services::kick_api

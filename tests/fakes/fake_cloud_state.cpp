// The fake cloud service's state in its seed-file form, both ways.
#include "fakes/fake_cloud.hpp"

namespace zoral::test {
namespace {

using Json = nlohmann::ordered_json;

// Loads a fake cloud state from a JSON seed and writes it back under the same keys, so what
// to_json returns can serve as the next seed. from_json starts from a default state and overwrites
// only what the seed names, each value through read_member, where a missing key leaves the target
// alone and a value of the wrong type makes the JSON library throw. A new member has to be added
// to both directions, or it is lost on the way.
template <class T>
void read_member(const Json& from, std::string_view key, T& into) {
  const auto found = from.find(key);
  if (found != from.end()) into = found->get<T>();
}

}  // namespace

FakeCloudState FakeCloudState::from_json(const Json& seed) {
  FakeCloudState state;
  // Checked before anything is read, so a seed that is an array or a text fails with this message
  // and not with the library's type error from value() below.
  if (!seed.is_object()) throw std::invalid_argument("A fake cloud seed must be a JSON object");
  read_member(seed, "actions", state.actions);
  read_member(seed, "action_contexts", state.action_contexts);
  read_member(seed, "activity", state.activity);
  read_member(seed, "pending_digests", state.pending_digests);
  read_member(seed, "read_digests", state.read_digests);
  read_member(seed, "promoted_digests", state.promoted_digests);
  read_member(seed, "notifications", state.notifications);
  read_member(seed, "inbox", state.inbox);
  read_member(seed, "devices", state.devices);
  read_member(seed, "enrich_every_feature", state.enrich_every_feature);
  read_member(seed, "issued_ids", state.issued_ids);
  // A seed without usage gets an empty object here, so the four reads below find nothing and the
  // defaults stay; {"usage": {"input_tokens": 5}} changes that one counter only.
  const Json usage = seed.value("usage", Json::object());
  read_member(usage, "requests_count", state.usage.requests_count);
  read_member(usage, "input_tokens", state.usage.input_tokens);
  read_member(usage, "output_tokens", state.usage.output_tokens);
  read_member(usage, "daily_request_limit", state.usage.daily_request_limit);
  const Json speech = seed.value("speech", Json::object());
  read_member(speech, "used_seconds", state.speech.used_seconds);
  read_member(speech, "limit_seconds", state.speech.limit_seconds);
  read_member(speech, "resets_at", state.speech.resets_at);
  return state;
}

Json FakeCloudState::to_json() const {
  return {{"actions", actions},
          {"action_contexts", action_contexts},
          {"activity", activity},
          {"pending_digests", pending_digests},
          {"read_digests", read_digests},
          {"promoted_digests", promoted_digests},
          {"notifications", notifications},
          {"inbox", inbox},
          {"devices", devices},
          {"usage",
           {{"requests_count", usage.requests_count},
            {"input_tokens", usage.input_tokens},
            {"output_tokens", usage.output_tokens},
            {"daily_request_limit", usage.daily_request_limit}}},
          {"speech",
           {{"used_seconds", speech.used_seconds},
            {"limit_seconds", speech.limit_seconds},
            {"resets_at", speech.resets_at}}},
          {"enrich_every_feature", enrich_every_feature},
          {"issued_ids", issued_ids}};
}

}  // namespace zoral::test

// Request records of merging people and linking Google contacts: parsing with 422 on bad input.
// Pure conversions; no database access.
#pragma once

#include <optional>
#include <string>

#include "http/validation.hpp"

namespace zoral::models::people {

struct MergeRequest {
  std::string source_id;  // the person folded into the path's target

  template <class Fields>
  static void body_fields(Fields& in) {
    in.required("source_id", &MergeRequest::source_id);
  }
  static MergeRequest parse(const http::Json& body);
};

struct LinkGoogleContactRequest {
  std::optional<std::string> person_id;  // nothing: make a new person from the contact

  template <class Fields>
  static void body_fields(Fields& in) {
    in.optional("person_id", &LinkGoogleContactRequest::person_id);
  }

  // The body may be absent (pass JSON null), null or an object; `person_id` is text or null.
  static LinkGoogleContactRequest parse(const http::Json& body);
};

}  // namespace zoral::models::people

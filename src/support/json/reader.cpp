/*
 * Implements the typed JSON reader's checks and error reports on top of simdjson's on-demand walk.
 * JsonCursor turns simdjson's positions into byte offsets and fixed messages, counts nesting
 * depth, and can give consumed input pages back to the system while keeping the line count that
 * later error positions need. The free functions read types, strings, bounded integers and unit
 * variants. They re-check literals and numbers that simdjson classifies only by their first byte,
 * and they build "invalid type" messages by describing the value found. A string without escapes
 * is read in place, so the parser's string buffer does not grow.
 */
#include "support/json/reader.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>
#include <optional>
#include <system_error>

#include "support/display_text.hpp"
#include "support/json/text.hpp"

namespace support::json {

namespace {

// Checks a true/false/null token; simdjson's type() only looks at its first byte.
JsonRead<void> check_literal(JsonCursor& cursor, const char* at, std::string_view token,
                             std::string_view literal) {
  // Raw tokens run up to the next token, so trailing whitespace is trimmed before comparing; "nul
  // " then fails, while "null " passes.
  if (trim_json_whitespace(token) != literal) {
    return std::unexpected(cursor.syntax_failure_at(at, "invalid literal"));
  }
  return {};
}

// Checks a number token against the JSON grammar (simdjson's type() only looks at its first byte).
JsonRead<JsonNumberForm> check_number(JsonCursor& cursor, const char* at, std::string_view token) {
  const JsonNumberForm form = classify_json_number(token);
  if (form == JsonNumberForm::Invalid) return std::unexpected(cursor.syntax_failure_at(at, "invalid number"));
  return form;
}

// The value of a floating-point token for messages; beyond the range of a double is an error.
JsonRead<double> float_value(JsonCursor& cursor, const char* at, std::string_view token) {
  double value = 0;
  // The grammar was already checked, so failing here means overflow, as for "1e400". Requiring
  // `end` at the token's end rejects a partial parse.
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (error != std::errc{} || end != token.data() + token.size()) {
    return std::unexpected(cursor.failure_at(at, "number out of range"));
  }
  return value;
}

// What an invalid-type message names as found, in the reader's words. `read_string_content` reads the
// value as a string and is only called for strings.
template <class ReadStringContent>
JsonRead<std::string> describe_found(JsonCursor& cursor, JsonType type, const char* at,
                                     std::string_view raw_token, ReadStringContent&& read_string_content) {
  const std::string_view token = trim_json_whitespace(raw_token);
  switch (type) {
    case JsonType::object:
      return "map";
    case JsonType::array:
      return "sequence";
    case JsonType::null:
      // The literal is validated before it is named, so a malformed token yields a syntax error
      // rather than a type message.
      TESSEL_TRY(check_literal(cursor, at, token, "null"));
      return "null";
    case JsonType::boolean:
      // Any other boolean token must be exactly "false", or check_literal reports it.
      if (token == "true") return "boolean `true`";
      TESSEL_TRY(check_literal(cursor, at, token, "false"));
      return "boolean `false`";
    case JsonType::number: {
      if (TESSEL_TRY(check_number(cursor, at, token)) == JsonNumberForm::Integer) {
        return fmt::format("integer `{}`", support::display_text(token));
      }
      return fmt::format("floating point `{}`",
                         support::display_text(display_float(TESSEL_TRY(float_value(cursor, at, token)))));
    }
    case JsonType::string:
      return "string " + quote_for_display(TESSEL_TRY(read_string_content()));
  }
  // Reached only when `type` is none of the handled enumerators.
  return std::unexpected(cursor.syntax_failure_at(at, "expected value"));
}

// For one name this gives "expected `a`", for two "expected `a` or `b`", and for three "expected
// one of `a`, `b`, `c`".
std::string expected_variants(std::span<const std::string_view> variants) {
  if (variants.size() == 1) return fmt::format("expected `{}`", variants[0]);
  if (variants.size() == 2) return fmt::format("expected `{}` or `{}`", variants[0], variants[1]);
  std::string text = "expected one of ";
  for (std::size_t i = 0; i < variants.size(); ++i) {
    text += fmt::format("{}`{}`", i == 0 ? "" : ", ", variants[i]);
  }
  return text;
}

JsonRead<std::size_t> variant_index(JsonCursor& cursor, const char* at, std::string_view name,
                                    std::span<const std::string_view> variants) {
  // A linear search that returns the first match; `name` must equal a variant exactly, with no
  // case folding.
  const auto found = std::find(variants.begin(), variants.end(), name);
  if (found == variants.end()) {
    return std::unexpected(
        cursor.failure_at(at, fmt::format("unknown variant `{}`, {}", support::display_text(name),
                                          expected_variants(variants))));
  }
  return static_cast<std::size_t>(found - variants.begin());
}

}  // namespace

JsonCursor::JsonCursor(simdjson::ondemand::document& document, std::string_view input, bool releasable)
    : document_(&document), input_(input), releasable_(releasable) {}

void JsonCursor::release_before(const char* at) {
  if (!releasable_) return;
  // The page size is queried once per process and reused by every cursor.
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto base = reinterpret_cast<std::uintptr_t>(input_.data());
  const auto offset = static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(
      at - input_.data(), 0, static_cast<std::ptrdiff_t>(input_.size())));
  // Whole pages only, from the first one not yet given back.
  const std::uintptr_t from = (base + released_ + page - 1) / page * page;
  const std::uintptr_t to = (base + offset) / page * page;
  if (to <= from) return;
  // Bytes before `to` count as released even when they lie in the first partial page, because
  // located() will no longer read them.
  const std::size_t released = to - base;
  // Snapshots are mostly long lines: find the line feeds rather than test every byte.
  const char* end = input_.data() + released;
  // The line feeds in [released_, released) are counted now, while they can still be read, so
  // located() never touches given-back memory.
  for (const char* at_line = input_.data() + released_;;) {
    const void* found = std::memchr(at_line, '\n', static_cast<std::size_t>(end - at_line));
    if (found == nullptr) break;
    at_line = static_cast<const char*>(found) + 1;
    ++released_newlines_;
    released_line_start_ = static_cast<std::size_t>(at_line - input_.data());
  }
  ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  released_ = released;
}

std::string JsonCursor::located(std::size_t offset) const {
  offset = std::min(offset, input_.size());
  // With nothing given back, the whole prefix is still readable, so the generic line/column helper
  // scans it.
  if (released_ == 0 || offset < released_) return line_column_suffix(input_, offset);
  const std::string_view rest = input_.substr(released_, offset - released_);
  const std::size_t lines = released_newlines_ + static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\n'));
  const std::size_t last = rest.rfind('\n');
  const std::size_t line_start = last == std::string_view::npos ? released_line_start_ : released_ + last + 1;
  return fmt::format(" at line {} column {}", lines + 1, offset - line_start + 1);
}

JsonReadFailure JsonCursor::failure_at(const char* at, std::string message) const {
  // Clamping keeps a pointer into simdjson's padding, or before the input, within [0, size].
  const auto offset =
      std::clamp<std::ptrdiff_t>(at - input_.data(), 0, static_cast<std::ptrdiff_t>(input_.size()));
  return JsonReadFailure{std::move(message), static_cast<std::size_t>(offset)};
}

JsonReadFailure JsonCursor::syntax_failure_at(const char* at, const char* message) const {
  if (at_end_of_input(at)) return failure_at(at, "unexpected end of input");
  return failure_at(at, message);
}

const char* JsonCursor::next_token() {
  const char* end = input_.data() + input_.size();
  const char* location = nullptr;
  // When simdjson has no location, which is past the last token, the end of the input stands in.
  // The min() keeps a location in the padding from reaching past it.
  if (document_->current_location().get(location) != simdjson::SUCCESS) return end;
  return std::min(location, end);
}

const char* JsonCursor::closing_bracket() {
  // For "[1]\n  ," the next token is ',' and the walk back over whitespace stops at ']'.
  const char* at = next_token();
  while (at > input_.data() && is_json_whitespace(at[-1])) --at;
  return at > input_.data() ? at - 1 : at;
}

JsonRead<void> JsonCursor::enter_container(const char* at) {
  // The depth is incremented before the test, so the container that would be level 129 fails. The
  // error path returns without decrementing.
  if (++depth_ > kJsonMaxDepth) return std::unexpected(failure_at(at, "recursion limit exceeded"));
  return {};
}

JsonReadFailure JsonCursor::object_syntax_failure(const char* after_previous) {
  const char* at = next_token();
  if (at_end_of_input(at)) return failure_at(at, "unexpected end of input");
  // simdjson reports the token it stopped at; what was expected there follows from the token before.
  if (after_previous != nullptr && at == after_previous) return failure_at(at, "expected `,` or `}`");
  const char* before = at;
  while (before > input_.data() && is_json_whitespace(before[-1])) --before;
  // After '{' or ',' a key must come next. Otherwise, as in `{"a" 1}`, the byte before is '"' and
  // a colon was expected.
  if (before > input_.data() && (before[-1] == '{' || before[-1] == ',')) {
    return failure_at(at, "expected a string key");
  }
  return failure_at(at, "expected `:`");
}

JsonReadFailure JsonCursor::array_syntax_failure() {
  return syntax_failure_at(next_token(), "expected `,` or `]`");
}

JsonReadFailure JsonCursor::string_failure(const char* string_start) const {
  const auto offset = static_cast<std::size_t>(string_start - input_.data());
  // The problem's offset is relative to `string_start`. When no escape fault is found, the generic
  // message points at the opening quote.
  if (const auto problem = find_escape_problem(input_.substr(std::min(offset, input_.size())))) {
    return failure_at(string_start + problem->offset, problem->message);
  }
  return failure_at(string_start, "invalid string");
}

JsonRead<void> JsonCursor::expect_end_of_input() {
  const char* at = next_token();
  if (!at_end_of_input(at)) return std::unexpected(failure_at(at, "trailing characters"));
  return {};
}

// A value's raw token starts at its first byte, which is where its errors are reported.
const char* value_start(JsonValue& value) { return value.raw_json_token().data(); }

namespace {

// Sixteen bytes at a time: keys and variant names are short, and this runs for every one of them.
// Reads up to 15 bytes beyond `text`, which lies in a document followed by simdjson's padding.
bool has_backslash(std::string_view text) {
#if defined(__SSE2__)
  const __m128i backslashes = _mm_set1_epi8('\\');
  for (std::size_t at = 0; at < text.size(); at += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
    // Each set bit of the mask marks a byte of the block equal to '\\'.
    auto found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, backslashes)));
    // In a final block of, say, 5 bytes the mask 0x1F keeps only real bytes, so a backslash in the
    // padding is ignored.
    if (text.size() - at < 16) found &= (1u << (text.size() - at)) - 1;
    if (found != 0) return true;
  }
  return false;
#else
  return text.find('\\') != std::string_view::npos;
#endif
}

}  // namespace

std::string_view plain_string(std::string_view token) {
  // Trimming is skipped when the token already ends in a quote, which is the common case.
  if (!token.empty() && token.back() != '"') token = trim_json_whitespace(token);
  // `""` gives a non-null empty view, so callers test data() rather than empty() to tell "no
  // escape" from "has escapes".
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return {};
  const std::string_view content = token.substr(1, token.size() - 2);
  if (has_backslash(content)) return {};
  return content;
}

JsonRead<JsonType> read_type(JsonCursor& cursor, JsonValue& value) {
  JsonType type{};
  if (value.type().get(type) != simdjson::SUCCESS) {
    return std::unexpected(cursor.syntax_failure_at(value_start(value), "expected value"));
  }
  return type;
}

JsonRead<std::string_view> read_string(JsonCursor& cursor, JsonValue& value) {
  const char* at = value_start(value);
  std::string_view text = plain_string(value.raw_json_token());
  if (text.data() != nullptr) {
    // Consumed like get_string() would.
    simdjson::ondemand::raw_json_string raw;
    if (value.get_raw_json_string().get(raw) != simdjson::SUCCESS) return std::unexpected(cursor.string_failure(at));
    return text;
  }
  if (value.get_string().get(text) != simdjson::SUCCESS) return std::unexpected(cursor.string_failure(at));
  return text;
}

JsonRead<std::uint64_t> read_unsigned(JsonCursor& cursor, JsonValue& value, std::uint64_t max,
                                      std::string_view expected) {
  const JsonType type = TESSEL_TRY(read_type(cursor, value));
  if (type != JsonType::number) return std::unexpected(invalid_type(cursor, value, type, expected));
  const char* at = value_start(value);
  const std::string_view token = trim_json_whitespace(value.raw_json_token());
  // A floating-point form such as "1.0" is a type mismatch here, even when its value is whole.
  if (TESSEL_TRY(check_number(cursor, at, token)) == JsonNumberForm::FloatingPoint) {
    return std::unexpected(invalid_type(cursor, value, type, expected));
  }
  const std::optional<std::uint64_t> integer = json_integer_within(token, max);
  // The integer is well formed but is not accepted as at most `max`. For max 65535 and "70000" the
  // message reads "invalid value: integer `70000`, expected u16".
  if (!integer) {
    return std::unexpected(
        cursor.failure_at(at, fmt::format("invalid value: integer `{}`, expected {}", support::display_text(token),
                                          expected)));
  }
  return *integer;
}

JsonRead<void> skip_value(JsonCursor& cursor, JsonValue& value) {
  // Nested containers are entered through for_each_field and for_each_element, so skipped values
  // count toward the depth limit.
  const JsonType type = TESSEL_TRY(read_type(cursor, value));
  const char* at = value_start(value);
  switch (type) {
    case JsonType::object:
      TESSEL_TRY(for_each_field(cursor, value, [&](std::string_view, const char*, JsonValue& field_value) {
        return skip_value(cursor, field_value);
      }));
      return {};
    case JsonType::array:
      TESSEL_TRY(for_each_element(
          cursor, value, [&](const char*, JsonValue& element) { return skip_value(cursor, element); }));
      return {};
    case JsonType::string:
      TESSEL_TRY(read_string(cursor, value));
      return {};
    case JsonType::number:
      TESSEL_TRY(check_number(cursor, at, trim_json_whitespace(value.raw_json_token())));
      return {};
    case JsonType::boolean: {
      const std::string_view token = trim_json_whitespace(value.raw_json_token());
      // The expected literal is picked by the first byte, so "tru" or "fals" is reported as an
      // invalid literal.
      return check_literal(cursor, at, token, token.starts_with('t') ? "true" : "false");
    }
    case JsonType::null:
      return check_literal(cursor, at, value.raw_json_token(), "null");
  }
  return std::unexpected(cursor.syntax_failure_at(at, "expected value"));
}

JsonReadFailure invalid_type(JsonCursor& cursor, JsonValue& value, JsonType type, std::string_view expected) {
  const char* at = value_start(value);
  const JsonRead<std::string> found =
      describe_found(cursor, type, at, value.raw_json_token(), [&] { return read_string(cursor, value); });
  // A syntax error met while describing the value, such as a bad escape in a found string, is
  // returned in place of the type message.
  if (!found) return found.error();
  return cursor.failure_at(at, fmt::format("invalid type: {}, expected {}", *found, expected));
}

JsonRead<std::size_t> read_unit_variant(JsonCursor& cursor, JsonValue& value, std::string_view enum_name,
                                        std::span<const std::string_view> variants) {
  const JsonType type = TESSEL_TRY(read_type(cursor, value));
  const char* at = value_start(value);
  // The plain form: a string naming the variant.
  if (type == JsonType::string) {
    return variant_index(cursor, at, TESSEL_TRY(read_string(cursor, value)), variants);
  }
  if (type != JsonType::object) {
    return std::unexpected(invalid_type(cursor, value, type, fmt::format("enum {}", enum_name)));
  }
  // The externally tagged form: {"Variant": null}.
  std::optional<std::size_t> chosen;
  const char* closing = TESSEL_TRY(for_each_field(
      cursor, value,
      [&](std::string_view key, const char* key_start, JsonValue& field_value) -> JsonRead<void> {
        // A second key is rejected at its own start, so {"A": null, "B": null} fails at "B".
        if (chosen) return std::unexpected(cursor.failure_at(key_start, "trailing characters"));
        const std::size_t index = TESSEL_TRY(variant_index(cursor, key_start, key, variants));
        const JsonType field_type = TESSEL_TRY(read_type(cursor, field_value));
        if (field_type != JsonType::null) {
          return std::unexpected(invalid_type(cursor, field_value, field_type, "null"));
        }
        // The null literal itself is validated here, catching a token that only starts like null.
        TESSEL_TRY(skip_value(cursor, field_value));
        chosen = index;
        return {};
      }));
  if (!chosen) {
    // An empty object `{}` names no variant; the error points at its closing brace.
    return std::unexpected(cursor.failure_at(closing, "invalid length 0, expected map with a single key"));
  }
  return *chosen;
}

JsonReadFailure whole_input_failure(std::string_view input, simdjson::error_code error) {
  // A lexical problem found by the helper takes precedence, because it gives a precise offset.
  if (const auto problem = find_lexical_problem(input)) {
    return JsonReadFailure{problem->message, problem->offset};
  }
  if (error == simdjson::EMPTY) return JsonReadFailure{"unexpected end of input", input.size()};
  // A memory failure is not about a place in the input, so it is marked unpositioned.
  if (error == simdjson::MEMALLOC) return JsonReadFailure{"out of memory", 0, false};
  return JsonReadFailure{fmt::format("invalid JSON: {}", simdjson::error_message(error)), 0};
}

JsonRead<JsonValue> read_root_container(JsonCursor& cursor, simdjson::ondemand::document& document,
                                        std::string_view expected) {
  std::string_view token;
  if (document.raw_json_token().get(token) != simdjson::SUCCESS) {
    return std::unexpected(cursor.syntax_failure_at(cursor.next_token(), "expected value"));
  }
  const char* at = token.data();
  JsonType type{};
  if (document.type().get(type) != simdjson::SUCCESS) {
    return std::unexpected(cursor.syntax_failure_at(at, "expected value"));
  }
  // Only containers are returned for reading. Any scalar root becomes an error naming what was
  // found.
  if (type == JsonType::object || type == JsonType::array) {
    JsonValue root;
    if (document.get_value().get(root) != simdjson::SUCCESS) {
      return std::unexpected(cursor.syntax_failure_at(at, "expected value"));
    }
    return root;
  }
  // simdjson reads scalar documents only through the document itself.
  const JsonRead<std::string> found =
      describe_found(cursor, type, at, token, [&]() -> JsonRead<std::string_view> {
        std::string_view text;
        if (document.get_string().get(text) != simdjson::SUCCESS) {
          return std::unexpected(cursor.string_failure(at));
        }
        return text;
      });
  // For a root of `42` this gives "invalid type: integer `42`, expected …" with `expected` as
  // passed, unless describing the value failed first.
  if (!found) return std::unexpected(found.error());
  return std::unexpected(
      cursor.failure_at(at, fmt::format("invalid type: {}, expected {}", *found, expected)));
}

}  // namespace support::json

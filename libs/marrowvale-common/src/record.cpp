/*
 * Renders any record as debug text by walking it with a visitor that appends each piece as it
 * arrives; unencodable turns a description into a read error of the Other I/O kind.
 */
#include "marrowvale/common/record.hpp"

#include <fmt/format.h>

#include "marrowvale/common/io_error.hpp"
#include "marrowvale/common/math.hpp"

namespace marrowvale::common {

ReadError unencodable(std::string_view what) {
  return ReadError(IoError::other(std::string(what)));
}

namespace {

// Writes the debug text as the structure arrives; each open record, list or
// map counts what it holds so far, for its separators.
class DebugWriter final : public RecordVisitor {
 public:
  std::string take() && { return std::move(out_); }

  void begin_record(std::string_view name) override {
    out_ += name;
    open_.push_back(0);
  }
  void field(std::string_view name) override {
    // The first field opens the braces and each later field adds a comma, e.g. a record with x and
    // y reads "Vector3 { x: 1, y: 2 }".
    out_ += open_.back()++ ? ", " : " { ";
    out_ += name;
    out_ += ": ";
  }
  void empty_field(std::string_view name) override {
    field(name);
    out_ += "()";
  }
  void end_record() override {
    // A record with no fields adds nothing on closing, so it prints as its bare name.
    if (open_.back()) out_ += " }";
    open_.pop_back();
  }
  void begin_variant(std::string_view) override {}
  void end_variant() override {}
  void unit_variant(std::string_view name) override { out_ += name; }
  void begin_some() override { out_ += "Some("; }
  void end_some() override { out_ += ')'; }
  void none() override { out_ += "None"; }
  void begin_list() override { open('['); }
  // An element writes only its separator; the value itself follows through the value calls.
  void element() override { next(); }
  void end_list() override { close(']'); }
  void begin_map() override { open('{'); }
  void key_unsigned(std::uint64_t k) override { key(fmt::format("{}", k)); }
  void key_signed(std::int64_t k) override { key(fmt::format("{}", k)); }
  void key_text(std::string_view k) override { key(debug_quote(k)); }
  void end_map() override { close('}'); }
  void value_unsigned(std::uint64_t v) override { out_ += fmt::format("{}", v); }
  void value_signed(std::int64_t v) override { out_ += fmt::format("{}", v); }
  void value_bool(bool v) override { out_ += v ? "true" : "false"; }
  void value_float(double v) override { out_ += debug_float(v); }
  void value_text(std::string_view v) override { out_ += debug_quote(v); }

 private:
  void open(char c) {
    out_ += c;
    open_.push_back(0);
  }
  void next() {
    // Lists and maps get no spaces inside their brackets, e.g. [1, 2] and {1: true}.
    if (open_.back()++) out_ += ", ";
  }
  void key(const std::string& text) {
    next();
    out_ += text;
    out_ += ": ";
  }
  void close(char c) {
    out_ += c;
    open_.pop_back();
  }

  std::string out_;
  // Holds one counter per open record, list or map, with the innermost last. Begin and end calls
  // must pair up, or back() and pop_back() run on an empty vector.
  std::vector<std::size_t> open_;
};

}  // namespace

std::string debug_text(void (*walk)(RecordVisitor&, const void*), const void* value) {
  DebugWriter w;
  walk(w, value);
  return std::move(w).take();
}

}  // namespace marrowvale::common

#include "json.hpp"

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

namespace mva {

namespace {

// Writes in the layout of nlohmann's dump(2) as it goes, so memory stays at
// the nesting depth whatever the size of the record; scalars and keys are
// still formatted by the library.
class Writer {
 public:
  explicit Writer(std::FILE* out) : out_(out) {}
  void scalar(const Json& v) { put(v.dump()); }
  void begin(char open) {
    put(std::string_view(&open, 1));
    first_.push_back(true);
  }
  void key(std::string_view k) {
    item();
    put(Json(k).dump());
    put(": ");
  }
  void item() {
    if (!first_.back()) put(",");
    first_.back() = false;
    put("\n");
    indent();
  }
  void end(char close) {
    const bool empty = first_.back();
    first_.pop_back();
    if (!empty) {
      put("\n");
      indent();
    }
    put(std::string_view(&close, 1));
  }

 private:
  void indent() {
    for (std::size_t i = 0; i < first_.size(); ++i) put("  ");
  }
  void put(std::string_view s) { std::fwrite(s.data(), 1, s.size(), out_); }
  std::FILE* out_;
  std::vector<bool> first_;  // per open level: nothing written in it yet
};

// The record's structure, as the walk of its description hands it over.
class JsonVisitor final : public marrowvale::common::RecordVisitor {
 public:
  explicit JsonVisitor(Writer& w) : w_(w) {}

  void begin_record(std::string_view) override { w_.begin('{'); }
  void field(std::string_view name) override { w_.key(name); }
  void empty_field(std::string_view) override {}
  void end_record() override { w_.end('}'); }
  void begin_variant(std::string_view name) override {
    w_.begin('{');
    w_.key(name);
  }
  void end_variant() override { w_.end('}'); }
  void unit_variant(std::string_view name) override { w_.scalar(Json(name)); }
  void begin_some() override {}
  void end_some() override {}
  void none() override { w_.scalar(Json(nullptr)); }
  void begin_list() override { w_.begin('['); }
  void element() override { w_.item(); }
  void end_list() override { w_.end(']'); }
  void begin_map() override { w_.begin('{'); }
  void key_unsigned(std::uint64_t k) override { w_.key(std::to_string(k)); }
  void key_signed(std::int64_t k) override { w_.key(std::to_string(k)); }
  void key_text(std::string_view k) override { w_.key(k); }
  void end_map() override { w_.end('}'); }
  void value_unsigned(std::uint64_t v) override { w_.scalar(Json(v)); }
  void value_signed(std::int64_t v) override { w_.scalar(Json(v)); }
  void value_bool(bool v) override { w_.scalar(Json(v)); }
  // Non-finite floats have no JSON number: they go out as strings.
  void value_float(double v) override {
    if (std::isnan(v)) return w_.scalar(Json("NaN"));
    if (std::isinf(v)) return w_.scalar(Json(v > 0 ? "inf" : "-inf"));
    w_.scalar(Json(v));
  }
  void value_text(std::string_view v) override { w_.scalar(Json(v)); }

 private:
  Writer& w_;
};

}  // namespace

void write_json(std::FILE* out, void (*walk)(marrowvale::common::RecordVisitor&, const void*),
                const void* record) {
  Writer w(out);
  JsonVisitor v(w);
  walk(v, record);
  std::fputc('\n', out);
}

}  // namespace mva

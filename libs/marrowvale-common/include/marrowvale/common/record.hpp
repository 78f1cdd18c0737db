#pragma once
// One description per record, walked four ways. A record states its layout
// once, field by field in wire order, in a static member template
// `describe(IO& io, Self& self)`; the decoder, the encoder and the structure
// visitor (behind the debug form and JSON) are the IO types that walk it.
//
// A description uses:
//   io.field("name", self.name[, codec])     a stored field
//   io.field_if(cond, "name", self.opt, codec, absent)
//                                            an optional field stored when cond holds
//   io.length_field("name", self.n, self.v)  a stored field holding v's length
//   io.length<N>(self.v)                     a count of v stored as N, no field of its own
//   io.presence<N>(self.a, self.b, ...)      flags, bit i set when the i-th optional is present
//   io.align() / io.align("_name")           4-byte alignment (named: listed in the debug form)
//   io.skip(n)                               n bytes not read, written as zeros
//   io.require(n)                            n bytes must remain (read as one piece)
//   io.unused<N>(value)                      an N read and ignored, written as value
//   io.check(ok, message)                    a format check of the decoder
// A codec says how one value is stored: read(cursor, value) and write(out, value).

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "marrowvale/common/cursor.hpp"
#include "marrowvale/common/flat_map.hpp"
#include "marrowvale/common/guard_allocation.hpp"
#include "marrowvale/common/try.hpp"

namespace marrowvale::common {

/// Result of an encode step.
using WriteResult = std::expected<void, ReadError>;

/// Receives the structure of a record as it is walked; the debug form and the
/// JSON form are two such receivers.
class RecordVisitor {
 public:
  virtual ~RecordVisitor() = default;
  virtual void begin_record(std::string_view name) = 0;
  /// The next value is this field's.
  virtual void field(std::string_view name) = 0;
  /// A declared field that holds no value (an alignment step).
  virtual void empty_field(std::string_view name) = 0;
  virtual void end_record() = 0;
  /// One alternative of a variant field, holding a record.
  virtual void begin_variant(std::string_view name) = 0;
  virtual void end_variant() = 0;
  /// An alternative holding nothing.
  virtual void unit_variant(std::string_view name) = 0;
  virtual void begin_some() = 0;
  virtual void end_some() = 0;
  virtual void none() = 0;
  virtual void begin_list() = 0;
  /// The next value is the list's next element.
  virtual void element() = 0;
  virtual void end_list() = 0;
  virtual void begin_map() = 0;
  /// The next value is this key's.
  virtual void key_unsigned(std::uint64_t key) = 0;
  virtual void key_signed(std::int64_t key) = 0;
  virtual void key_text(std::string_view key) = 0;
  virtual void end_map() = 0;
  virtual void value_unsigned(std::uint64_t v) = 0;
  virtual void value_signed(std::int64_t v) = 0;
  virtual void value_bool(bool v) = 0;
  virtual void value_float(double v) = 0;
  virtual void value_text(std::string_view v) = 0;
};

/// The entries of a map in ascending key order, so output never depends on
/// a hash map's internal order.
template <class Map>
std::vector<const typename Map::value_type*> sorted_entries(const Map& m) {
  std::vector<const typename Map::value_type*> out;
  out.reserve(m.size());
  for (const auto& e : m) out.push_back(&e);
  if constexpr (!std::is_same_v<Map, FlatMap<typename Map::key_type, typename Map::mapped_type>>) {
    std::ranges::sort(out, [](auto* a, auto* b) { return a->first < b->first; });
  }
  return out;
}

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSequence : std::false_type {};
template <class T>
struct IsSequence<std::vector<T>> : std::true_type {};
template <class T, std::size_t N>
struct IsSequence<std::array<T, N>> : std::true_type {};
template <class T>
struct IsArray : std::false_type {};
template <class T, std::size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V>
struct IsMap<std::unordered_map<K, V>> : std::true_type {};
template <class K, class V>
struct IsMap<std::map<K, V>> : std::true_type {};
template <class K, class V>
struct IsMap<FlatMap<K, V>> : std::true_type {};
}  // namespace detail

/// Hands one value of any record field type to the visitor.
template <class T>
void visit_value(RecordVisitor& v, const T& x) {
  if constexpr (std::is_same_v<T, bool>) {
    v.value_bool(x);
  } else if constexpr (std::is_floating_point_v<T>) {
    v.value_float(static_cast<double>(x));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    v.value_signed(x);
  } else if constexpr (std::is_integral_v<T>) {
    v.value_unsigned(x);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    v.value_text(x);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!x) return v.none();
    v.begin_some();
    visit_value(v, *x);
    v.end_some();
  } else if constexpr (detail::IsSequence<T>::value) {
    v.begin_list();
    for (const auto& e : x) {
      v.element();
      visit_value(v, e);
    }
    v.end_list();
  } else if constexpr (detail::IsMap<T>::value) {
    using K = typename T::key_type;
    v.begin_map();
    for (const auto* e : sorted_entries(x)) {
      if constexpr (std::is_convertible_v<const K&, std::string_view>) {
        v.key_text(e->first);
      } else if constexpr (std::is_signed_v<K>) {
        v.key_signed(e->first);
      } else {
        v.key_unsigned(e->first);
      }
      visit_value(v, e->second);
    }
    v.end_map();
  } else {
    x.visit(v);
  }
}

/// The stored form of a value by its type: little-endian numbers, fixed
/// arrays element by element, records by their own read and write.
struct Plain {
  /// The numbers of the stored forms.
  template <class T>
  static constexpr bool is_number =
      std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
      std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::int32_t> ||
      std::is_same_v<T, std::uint64_t> || std::is_same_v<T, float> || std::is_same_v<T, double>;

  template <class T>
  ReadResult<void> read(ByteCursor& c, T& out) const {
    if constexpr (is_number<T>) {
      if (!c.try_read(out)) return std::unexpected(ReadError::end_of_data());
    } else if constexpr (detail::IsArray<T>::value) {
      for (auto& e : out) {
        MV_TRY_VOID(read(c, e));
      }
    } else if constexpr (requires { T::read_into(c, out); }) {
      return T::read_into(c, out);  // in place: no record travels back by value
    } else {
      MV_TRY(out, T::read(c));
    }
    return {};
  }

  template <class T>
  WriteResult write(OutputBuffer& o, const T& v) const {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      o.write_u8(v);
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
      o.write_u16(v);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      o.write_u32(v);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
      o.write_i32(v);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      o.write_u64(v);
    } else if constexpr (std::is_same_v<T, float>) {
      o.write_f32(v);
    } else if constexpr (std::is_same_v<T, double>) {
      o.write_f64(v);
    } else if constexpr (detail::IsArray<T>::value) {
      for (const auto& e : v) {
        MV_TRY_VOID(write(o, e));
      }
    } else if constexpr (std::is_void_v<decltype(v.write(o))>) {
      v.write(o);
    } else {
      return v.write(o);
    }
    return {};
  }
};

/// An error for a value that has no encoding in its stored form.
ReadError unencodable(std::string_view what);

/// Whether a record's decoder names the failed field in a context entry and
/// returns the cursor to where the record began.
enum class Context : std::uint8_t { None, Entries };

/// How a record names itself, and how its decoder reports failures.
struct RecordInfo {
  /// The name in context entries; a variant's record is named with its
  /// enumeration ("SpellExtras::Enchantment").
  std::string_view qualified_name;
  Context context = Context::None;
  bool top_level = false;  ///< turns allocation failure into an error value

  /// The name in the debug form: the qualified name's last part.
  constexpr std::string_view name() const {
    const auto colon = qualified_name.rfind(':');
    return colon == std::string_view::npos ? qualified_name : qualified_name.substr(colon + 1);
  }
};

/// The decoding walk: each step reads; the first failure ends the walk.
class Decoder {
 public:
  Decoder(ByteCursor& c, const RecordInfo& info) : c_(c), info_(info), start_(c.position()) {}

  template <class T, class Codec = Plain>
  void field(std::string_view name, T& value, Codec codec = {},
             std::source_location where = std::source_location::current()) {
    if (error_) return;
    const std::uint64_t at = c_.position();
    if constexpr (std::is_same_v<Codec, Plain> && Plain::is_number<T>) {
      // A number builds no error value unless it is missing.
      if (!c_.try_read(value)) [[unlikely]]
        fail(name, at, ReadError::end_of_data(), where);
    } else if (auto r = codec.read(c_, value); !r) {
      fail(name, at, std::move(r).error(), where);
    }
  }
  template <class T, class Codec>
  void field_if(bool stored, std::string_view name, std::optional<T>& value, Codec codec,
                const T& /*absent*/ = T{},
                std::source_location where = std::source_location::current()) {
    if (error_ || !stored) return;
    const std::uint64_t at = c_.position();
    T v{};
    if (auto r = codec.read(c_, v); !r) return fail(name, at, std::move(r).error(), where);
    value = std::move(v);
  }
  template <class T, class Container>
  T length_field(std::string_view name, T& value, const Container& /*of*/,
                 std::source_location where = std::source_location::current()) {
    field(name, value, Plain{}, where);
    return error_ ? T{} : value;
  }
  template <class N, class Container>
  N length(const Container& /*of*/) {
    return read_plain<N>();
  }
  template <class N, class... Optionals>
  N presence(const Optionals&... /*present*/) {
    return read_plain<N>();
  }
  template <class N>
  void unused(N /*written*/) {
    (void)read_plain<N>();
  }
  void align(std::string_view /*name*/ = {}) {
    if (error_) return;
    const std::uint64_t p = c_.position();
    if (p % 4 != 0) c_.set_position(p + (4 - p % 4));
  }
  void skip(std::uint64_t n) {
    if (!error_) c_.set_position(c_.position() + n);
  }
  /// Fails with end of data, reading nothing, unless `n` bytes remain.
  void require(std::uint64_t n) {
    if (!error_ && c_.remaining() < n) fail({}, c_.position(), ReadError::end_of_data(), {});
  }
  /// Fails at the current position, without a context entry, when `ok` is false.
  template <class Message>
  void check(bool ok, Message&& message) {
    if (error_ || ok) return;
    set_error(ReadError::assertion(c_.position(), message()));
  }

  ByteCursor& cursor() { return c_; }
  bool failed() const { return error_.has_value(); }
  ReadError take_error() && { return std::move(*error_); }

 private:
  template <class N>
  N read_plain() {
    N n{};
    if (error_) return n;
    const std::uint64_t at = c_.position();
    if (!c_.try_read(n)) [[unlikely]]
      fail({}, at, ReadError::end_of_data(), {});
    return n;
  }
  void set_error(ReadError e) {
    if (info_.context == Context::Entries) c_.set_position(start_);
    error_ = std::move(e);
  }
  // A record with context entries names the field in one (a step without a
  // name adds none) and restores the cursor; the others add a failure point.
  void fail(std::string_view name, std::uint64_t at, ReadError e,
            const std::source_location& where) {
    if (info_.context == Context::Entries) {
      c_.set_position(start_);
      error_ =
          name.empty()
              ? std::move(e)
              : std::move(e).with_context(ContextEntry::field(name, info_.qualified_name, where));
    } else {
      error_ = std::move(e).with_failure_point(
          {std::string(info_.qualified_name), std::string(name), at});
    }
  }

  ByteCursor& c_;
  const RecordInfo& info_;
  std::uint64_t start_;
  std::optional<ReadError> error_;
};

/// The encoding walk: each step writes; the first failure ends the walk.
class Encoder {
 public:
  explicit Encoder(OutputBuffer& out) : out_(out) {}

  template <class T, class Codec = Plain>
  void field(std::string_view /*name*/, const T& value, Codec codec = {},
             std::source_location /*where*/ = std::source_location::current()) {
    if (error_) return;
    if (auto r = codec.write(out_, value); !r) error_ = std::move(r).error();
  }
  template <class T, class Codec>
  void field_if(bool stored, std::string_view name, const std::optional<T>& value, Codec codec,
                const T& absent = T{}) {
    if (stored) return field(name, value ? *value : absent, codec);
    // A value the layout has no room for would be lost without a word.
    if (value && !error_) error_ = unencodable("an optional field present where none is stored");
  }
  template <class T, class Container>
  T length_field(std::string_view name, const T& /*value*/, const Container& of) {
    const T n = length_of<T>(of);
    field(name, n);
    return n;
  }
  template <class N, class Container>
  N length(const Container& of) {
    const N n = length_of<N>(of);
    field({}, n);
    return n;
  }
  template <class N, class... Optionals>
  N presence(const Optionals&... present) {
    N flags = 0, bit = 1;
    ((flags = static_cast<N>(flags | (present ? bit : 0)), bit = static_cast<N>(bit << 1)), ...);
    field({}, flags);
    return flags;
  }
  template <class N>
  void unused(N written) {
    field({}, written);
  }
  void align(std::string_view /*name*/ = {}) {
    while (out_.position() % 4 != 0) out_.write_u8(0);
  }
  void skip(std::uint64_t n) {
    for (; n > 0; --n) out_.write_u8(0);
  }
  void require(std::uint64_t /*n*/) {}
  template <class Message>
  void check(bool /*ok*/, Message&& /*message*/) {}

  OutputBuffer& out() { return out_; }
  bool failed() const { return error_.has_value(); }
  ReadError take_error() && { return std::move(*error_); }

 private:
  template <class N, class Container>
  N length_of(const Container& of) {
    if (of.size() > static_cast<std::uint64_t>(std::numeric_limits<N>::max())) {
      if (!error_) error_ = unencodable("a list or map longer than its stored count allows");
      return N{};
    }
    return static_cast<N>(of.size());
  }

  OutputBuffer& out_;
  std::optional<ReadError> error_;
};

/// The structure walk behind the debug form and JSON: fields in order, no bytes.
class Visit {
 public:
  explicit Visit(RecordVisitor& v) : v_(v) {}

  template <class T, class Codec = Plain>
  void field(std::string_view name, const T& value, Codec /*codec*/ = {}) {
    v_.field(name);
    visit_value(v_, value);
  }
  template <class T, class Codec>
  void field_if(bool /*stored*/, std::string_view name, const std::optional<T>& value, Codec codec,
                const T& /*absent*/ = T{}) {
    field(name, value, codec);
  }
  template <class T, class Container>
  T length_field(std::string_view name, const T& value, const Container& /*of*/) {
    field(name, value);
    return value;
  }
  template <class N, class Container>
  N length(const Container& /*of*/) {
    return N{};
  }
  template <class N, class... Optionals>
  N presence(const Optionals&... /*present*/) {
    return N{};
  }
  template <class N>
  void unused(N /*written*/) {}
  void align(std::string_view name = {}) {
    if (!name.empty()) v_.empty_field(name);
  }
  void skip(std::uint64_t /*n*/) {}
  void require(std::uint64_t /*n*/) {}
  template <class Message>
  void check(bool /*ok*/, Message&& /*message*/) {}

 private:
  RecordVisitor& v_;
};

/// Decodes one T by its description into `value`, a freshly made T; after
/// a failure it holds a partial record that only its destructor may use.
template <class T>
ReadResult<void> decode_record_into(ByteCursor& c, const RecordInfo& info, T& value) {
  auto walk = [&]() -> ReadResult<void> {
    Decoder io(c, info);
    T::describe(io, value);
    if (io.failed()) return std::unexpected(std::move(io).take_error());
    return {};
  };
  return info.top_level ? guard_allocation(c, walk) : walk();
}

/// Decodes one T by its description.
template <class T>
ReadResult<T> decode_record(ByteCursor& c, const RecordInfo& info) {
  auto walk = [&]() -> ReadResult<T> {
    T value{};
    MV_TRY_VOID(decode_record_into(c, info, value));
    return value;
  };
  return info.top_level ? guard_allocation(c, walk) : walk();
}

/// Encodes one T by its description.
template <class T>
WriteResult encode_record(OutputBuffer& out, const T& value) {
  Encoder io(out);
  T::describe(io, value);
  if (io.failed()) return std::unexpected(std::move(io).take_error());
  return {};
}

/// Encodes one record into a new byte vector.
template <class T>
std::expected<Bytes, ReadError> encode(const T& value) {
  OutputBuffer out;
  MV_TRY_VOID(value.write(out));
  return std::move(out).take();
}

/// Walks one T's structure into a visitor.
template <class T>
void visit_record(RecordVisitor& v, const T& value, const RecordInfo& info) {
  v.begin_record(info.name());
  Visit io(v);
  T::describe(io, value);
  v.end_record();
}

/// The debug text of anything a visitor can walk: "Name { field: value, ... }",
/// lists as [a, b], maps as {key: value} in ascending key order, Some(x)/None.
std::string debug_text(void (*walk)(RecordVisitor&, const void*), const void* value);

template <class T>
std::string debug_text(const T& value) {
  return debug_text(
      [](RecordVisitor& v, const void* p) { visit_value(v, *static_cast<const T*>(p)); }, &value);
}

}  // namespace marrowvale::common

/// Declares a record's decoder, encoder, structure walk, debug form and description.
#define MV_RECORD(T)                                                                             \
  /** Decodes one record at the cursor's position. */                                            \
  [[nodiscard]] static ::marrowvale::common::ReadResult<T> read(                                 \
      ::marrowvale::common::ByteCursor& cursor);                                                 \
  /** Decodes one record into `out`, a fresh T, in place (partial after a failure). */           \
  [[nodiscard]] static ::marrowvale::common::ReadResult<void> read_into(                         \
      ::marrowvale::common::ByteCursor& cursor, T& out);                                         \
  /** Encodes the record at the buffer's write position. */                                      \
  [[nodiscard]] ::marrowvale::common::WriteResult write(::marrowvale::common::OutputBuffer& out) \
      const;                                                                                     \
  /** Walks the record's fields in order into a visitor. */                                      \
  void visit(::marrowvale::common::RecordVisitor& visitor) const;                                \
  std::string debug() const;                                                                     \
  /** The layout, walked by each of the above. */                                                \
  template <class IO, class Self>                                                                \
  static void describe(IO& io, Self& self)

/// Defines what MV_RECORD declares from the record's description; the
/// arguments after T are those of RecordInfo after the name.
#define MV_DEFINE_RECORD(T, ...)                                                             \
  ::marrowvale::common::ReadResult<T> T::read(::marrowvale::common::ByteCursor& c) {         \
    return ::marrowvale::common::decode_record<T>(c, MV_RECORD_INFO(T, __VA_ARGS__));        \
  }                                                                                          \
  ::marrowvale::common::ReadResult<void> T::read_into(::marrowvale::common::ByteCursor& c,   \
                                                      T& out) {                              \
    return ::marrowvale::common::decode_record_into(c, MV_RECORD_INFO(T, __VA_ARGS__), out); \
  }                                                                                          \
  ::marrowvale::common::WriteResult T::write(::marrowvale::common::OutputBuffer& o) const {  \
    return ::marrowvale::common::encode_record(o, *this);                                    \
  }                                                                                          \
  MV_DEFINE_RECORD_VIEWS(T, __VA_ARGS__)

/// Defines the structure walk and debug form only (for a hand-written read or write).
#define MV_DEFINE_RECORD_VIEWS(T, ...)                                            \
  void T::visit(::marrowvale::common::RecordVisitor& v) const {                   \
    ::marrowvale::common::visit_record(v, *this, MV_RECORD_INFO(T, __VA_ARGS__)); \
  }                                                                               \
  std::string T::debug() const {                                                  \
    return ::marrowvale::common::debug_text(*this);                               \
  }

/// The RecordInfo of T: its name, then the given context and top-level flag.
#define MV_RECORD_INFO(T, ...) (::marrowvale::common::RecordInfo{#T __VA_OPT__(, ) __VA_ARGS__})

#include "marrowvale/dat/file_type/appearance.hpp"

#include "marrowvale/dat/utils.hpp"

namespace marrowvale::dat {

namespace {

constexpr std::uint32_t kModelPrefix = 0x04000000;  // ids of ranges and the base id
constexpr std::uint32_t kPairPrefix = 0x05000000;
constexpr std::uint32_t kIndexedPrefix = 0x01000000;

// A data id packed with a known type prefix (read_known_type_data_id); the
// encoder uses the short form where the value fits.
struct PackedId {
  std::uint32_t prefix;
  ReadResult<void> read(ByteCursor& c, std::uint32_t& id) const {
    std::uint16_t w0 = 0, w1 = 0;
    if (!c.try_read(w0)) return std::unexpected(ReadError::end_of_data());
    if ((w0 & 0x8000) == 0) {
      id = prefix + w0;
      return {};
    }
    if (!c.try_read(w1)) return std::unexpected(ReadError::end_of_data());
    id = prefix + ((std::uint32_t{w0 & 0x3FFFu} << 16) | w1);
    return {};
  }
  WriteResult write(OutputBuffer& out, std::uint32_t id) const {
    // The stored value holds 30 bits; an id below its prefix wraps past them.
    const std::uint32_t v = id - prefix;
    if (v > 0x3FFFFFFF)
      return std::unexpected(common::unencodable("a packed id more than 30 bits from its prefix"));
    if (v < 0x8000) {
      out.write_u16(static_cast<std::uint16_t>(v));
    } else {
      out.write_u16(static_cast<std::uint16_t>(0x8000 | ((v >> 16) & 0x3FFF)));
      out.write_u16(static_cast<std::uint16_t>(v & 0xFFFF));
    }
    return {};
  }
};

// A range offset or length stored as one byte in units of 8; for lengths a
// stored 0 means 2048.
struct Units8 {
  bool zero_is_2048 = false;
  ReadResult<void> read(ByteCursor& c, std::uint32_t& v) const {
    std::uint8_t unit = 0;
    if (!c.try_read(unit)) return std::unexpected(ReadError::end_of_data());
    v = unit == 0 && zero_is_2048 ? 2048 : std::uint32_t{unit} * 8;
    return {};
  }
  WriteResult write(OutputBuffer& out, std::uint32_t v) const {
    const std::uint32_t unit = zero_is_2048 && v == 2048 ? 0 : v / 8;
    if (v % 8 != 0 || unit > 0xFF || (zero_is_2048 && v == 0))
      return std::unexpected(common::unencodable("a range offset or length without a unit of 8"));
    out.write_u8(static_cast<std::uint8_t>(unit));
    return {};
  }
};

// A flag byte: true exactly when it is 1.
struct FlagByte {
  ReadResult<void> read(ByteCursor& c, bool& v) const {
    std::uint8_t b = 0;
    if (!c.try_read(b)) return std::unexpected(ReadError::end_of_data());
    v = b == 1;
    return {};
  }
  WriteResult write(OutputBuffer& out, bool v) const {
    out.write_u8(v ? 1 : 0);
    return {};
  }
};

// Walks a record whose longest stored form fits in the bytes left. Its
// fields are numbers, packed ids and units, which fail only when short, so
// no step can fail and none is checked.
struct FittingDecoder {
  ByteCursor& c;
  template <class T, class Codec = common::Plain>
  void field(std::string_view /*name*/, T& value, Codec codec = {}) {
    (void)codec.read(c, value);
  }
};

// A tiny record of an object description, read inline after one bounds
// check for its longest form. With fewer bytes left the record's own decoder
// reads it field by field, so a failure names the same field and position.
template <std::size_t LongestForm>
struct Fitting {
  template <class Record>
  ReadResult<void> read(ByteCursor& c, Record& r) const {
    if (c.remaining() >= LongestForm) [[likely]] {
      FittingDecoder io{c};
      Record::describe(io, r);
      return {};
    }
    return Record::read_into(c, r);
  }
  template <class Record>
  WriteResult write(OutputBuffer& out, const Record& r) const {
    return r.write(out);
  }
};

}  // namespace

ReadResult<std::uint32_t> read_known_type_data_id(ByteCursor& c, std::uint32_t prefix) {
  std::uint32_t id = 0;
  MV_TRY_VOID(PackedId{prefix}.read(c, id));
  return id;
}

WriteResult write_known_type_data_id(OutputBuffer& out, std::uint32_t id, std::uint32_t prefix) {
  return PackedId{prefix}.write(out, id);
}

template <class IO, class S>
void IdRange::describe(IO& io, S& s) {
  io.field("id", s.id, PackedId{kModelPrefix});
  io.field("offset", s.offset, Units8{});
  io.field("length", s.length, Units8{true});
}
MV_DEFINE_RECORD(IdRange)

template <class IO, class S>
void IndexedIdPair::describe(IO& io, S& s) {
  io.field("index", s.index);
  io.field("first_id", s.first_id, PackedId{kPairPrefix});
  io.field("second_id", s.second_id, PackedId{kPairPrefix});
}
MV_DEFINE_RECORD(IndexedIdPair)

template <class IO, class S>
void IndexedId::describe(IO& io, S& s) {
  io.field("index", s.index);
  io.field("id", s.id, PackedId{kIndexedPrefix});
}
MV_DEFINE_RECORD(IndexedId)

template <class IO, class S>
void ObjDesc::describe(IO& io, S& s) {
  io.align();
  io.require(4);  // the header: an uninterpreted byte (written 0x11) and three counts
  io.template unused<std::uint8_t>(0x11);
  const auto ranges = io.template length<std::uint8_t>(s.id_ranges);
  const auto pairs = io.template length<std::uint8_t>(s.id_pairs);
  const auto ids = io.template length<std::uint8_t>(s.indexed_ids);
  io.field_if(ranges > 0, "base_id", s.base_id, PackedId{kModelPrefix}, kModelPrefix);
  // Longest forms: a 4-byte packed id and two units; an index and two
  // 4-byte packed ids; an index and one.
  io.field("id_ranges", s.id_ranges, codec::ExactVec<Fitting<6>>{ranges, {}, 4});
  io.field("id_pairs", s.id_pairs, codec::ExactVec<Fitting<9>>{pairs, {}, 5});
  io.field("indexed_ids", s.indexed_ids, codec::ExactVec<Fitting<5>>{ids, {}, 3});
  io.align();
}
MV_DEFINE_RECORD(ObjDesc)

template <class IO, class S>
void HairStyle::describe(IO& io, S& s) {
  io.field("first_value", s.first_value);
  io.field("flag", s.flag, FlagByte{});
  io.field("second_value", s.second_value);
  io.field("obj_desc", s.obj_desc);
}
MV_DEFINE_RECORD(HairStyle)

template <class IO, class S>
void EyeStrip::describe(IO& io, S& s) {
  io.field("first_value", s.first_value);
  io.field("second_value", s.second_value);
  io.field("first_obj_desc", s.first_obj_desc);
  io.field("second_obj_desc", s.second_obj_desc);
}
MV_DEFINE_RECORD(EyeStrip)

template <class IO, class S>
void FaceStrip::describe(IO& io, S& s) {
  io.field("value", s.value);
  io.field("obj_desc", s.obj_desc);
}
MV_DEFINE_RECORD(FaceStrip)

template <class IO, class S>
void Gear::describe(IO& io, S& s) {
  io.field("name", s.name, codec::DotnetString{});
  io.field("first_value", s.first_value);
  io.field("second_value", s.second_value);
}
MV_DEFINE_RECORD(Gear)

}  // namespace marrowvale::dat

// Doubles in the digits of Grisu2 (Loitsch, "Printing Floating-Point Numbers
// Quickly and Accurately with Integers", 2010), as the JSON form has written
// them since it was formatted by nlohmann's dump. Grisu2 always reads back as
// the same double but is not always the shortest such text (std::to_chars is):
// about one double in two hundred gets more digits or another last digit, so
// the steps below follow Grisu2 exactly to keep the bytes the same.

#include "json_float.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace marrowvale::dat::detail {

namespace {

// f × 2^e.
struct DiyFp {
  std::uint64_t f;
  int e;
};

// The upper 64 bits of the 128-bit product, rounded half up.
DiyFp multiply(DiyFp x, DiyFp y) {
  constexpr std::uint64_t kLow = 0xFFFFFFFF;
  const std::uint64_t a = x.f >> 32, b = x.f & kLow, c = y.f >> 32, d = y.f & kLow;
  const std::uint64_t ac = a * c, ad = a * d, bc = b * c, bd = b * d;
  const std::uint64_t middle = (bd >> 32) + (ad & kLow) + (bc & kLow) + (std::uint64_t{1} << 31);
  return {ac + (ad >> 32) + (bc >> 32) + (middle >> 32), x.e + y.e + 64};
}

DiyFp normalize(DiyFp x) {
  const int shift = std::countl_zero(x.f);
  return {x.f << shift, x.e - shift};
}

// 10^k rounded to nearest as f × 2^e with f normalized, for k = -300, -292, ..., 324:
// every exponent a double's boundaries can have finds one in range.
struct CachedPower {
  std::uint64_t f;
  int e;
  int k;
};
constexpr std::array<CachedPower, 79> kCachedPowers{{
    {0xAB70FE17C79AC6CA, -1060, -300}, {0xFF77B1FCBEBCDC4F, -1034, -292},
    {0xBE5691EF416BD60C, -1007, -284}, {0x8DD01FAD907FFC3C, -980, -276},
    {0xD3515C2831559A83, -954, -268},  {0x9D71AC8FADA6C9B5, -927, -260},
    {0xEA9C227723EE8BCB, -901, -252},  {0xAECC49914078536D, -874, -244},
    {0x823C12795DB6CE57, -847, -236},  {0xC21094364DFB5637, -821, -228},
    {0x9096EA6F3848984F, -794, -220},  {0xD77485CB25823AC7, -768, -212},
    {0xA086CFCD97BF97F4, -741, -204},  {0xEF340A98172AACE5, -715, -196},
    {0xB23867FB2A35B28E, -688, -188},  {0x84C8D4DFD2C63F3B, -661, -180},
    {0xC5DD44271AD3CDBA, -635, -172},  {0x936B9FCEBB25C996, -608, -164},
    {0xDBAC6C247D62A584, -582, -156},  {0xA3AB66580D5FDAF6, -555, -148},
    {0xF3E2F893DEC3F126, -529, -140},  {0xB5B5ADA8AAFF80B8, -502, -132},
    {0x87625F056C7C4A8B, -475, -124},  {0xC9BCFF6034C13053, -449, -116},
    {0x964E858C91BA2655, -422, -108},  {0xDFF9772470297EBD, -396, -100},
    {0xA6DFBD9FB8E5B88F, -369, -92},   {0xF8A95FCF88747D94, -343, -84},
    {0xB94470938FA89BCF, -316, -76},   {0x8A08F0F8BF0F156B, -289, -68},
    {0xCDB02555653131B6, -263, -60},   {0x993FE2C6D07B7FAC, -236, -52},
    {0xE45C10C42A2B3B06, -210, -44},   {0xAA242499697392D3, -183, -36},
    {0xFD87B5F28300CA0E, -157, -28},   {0xBCE5086492111AEB, -130, -20},
    {0x8CBCCC096F5088CC, -103, -12},   {0xD1B71758E219652C, -77, -4},
    {0x9C40000000000000, -50, 4},      {0xE8D4A51000000000, -24, 12},
    {0xAD78EBC5AC620000, 3, 20},       {0x813F3978F8940984, 30, 28},
    {0xC097CE7BC90715B3, 56, 36},      {0x8F7E32CE7BEA5C70, 83, 44},
    {0xD5D238A4ABE98068, 109, 52},     {0x9F4F2726179A2245, 136, 60},
    {0xED63A231D4C4FB27, 162, 68},     {0xB0DE65388CC8ADA8, 189, 76},
    {0x83C7088E1AAB65DB, 216, 84},     {0xC45D1DF942711D9A, 242, 92},
    {0x924D692CA61BE758, 269, 100},    {0xDA01EE641A708DEA, 295, 108},
    {0xA26DA3999AEF774A, 322, 116},    {0xF209787BB47D6B85, 348, 124},
    {0xB454E4A179DD1877, 375, 132},    {0x865B86925B9BC5C2, 402, 140},
    {0xC83553C5C8965D3D, 428, 148},    {0x952AB45CFA97A0B3, 455, 156},
    {0xDE469FBD99A05FE3, 481, 164},    {0xA59BC234DB398C25, 508, 172},
    {0xF6C69A72A3989F5C, 534, 180},    {0xB7DCBF5354E9BECE, 561, 188},
    {0x88FCF317F22241E2, 588, 196},    {0xCC20CE9BD35C78A5, 614, 204},
    {0x98165AF37B2153DF, 641, 212},    {0xE2A0B5DC971F303A, 667, 220},
    {0xA8D9D1535CE3B396, 694, 228},    {0xFB9B7CD9A4A7443C, 720, 236},
    {0xBB764C4CA7A44410, 747, 244},    {0x8BAB8EEFB6409C1A, 774, 252},
    {0xD01FEF10A657842C, 800, 260},    {0x9B10A4E5E9913129, 827, 268},
    {0xE7109BFBA19C0C9D, 853, 276},    {0xAC2820D9623BF429, 880, 284},
    {0x80444B5E7AA7CF85, 907, 292},    {0xBF21E44003ACDD2D, 933, 300},
    {0x8E679C2F5E44FF8F, 960, 308},    {0xD433179D9C8CB841, 986, 316},
    {0x9E19DB92B4E31BA9, 1013, 324},
}};

// The cached power that brings a number of binary exponent `e` to an exponent
// in [-60, -32], where its integral part fits 32 bits and its fraction 60.
const CachedPower& cached_power_for(int e) {
  constexpr int kAlpha = -60;
  const int f = kAlpha - e - 1;
  const int k = f * 78913 / (1 << 18) + (f > 0 ? 1 : 0);  // ceil(f × log10(2))
  return kCachedPowers[static_cast<std::size_t>((300 + k + 7) / 8)];
}

// Lowers the last digit while the number stays above the low boundary and
// comes closer to the value: `dist` is high − value, `delta` high − low,
// `rest` high − number, `unit` one step of the last digit, all scaled alike.
void round_toward_value(char* digits, int len, std::uint64_t dist, std::uint64_t delta,
                        std::uint64_t rest, std::uint64_t unit) {
  while (rest < dist && delta - rest >= unit &&
         (rest + unit < dist || dist - rest > rest + unit - dist)) {
    --digits[len - 1];
    rest += unit;
  }
}

// The digits of positive finite `v`: v ≈ digits × 10^exponent.
int grisu2(double v, char* digits, int& exponent) {
  // v's significand and the boundaries halfway to its neighbours, on the
  // exponent of the upper one; the lower neighbour is nearer at a power of two.
  const auto bits = std::bit_cast<std::uint64_t>(v);
  const std::uint64_t stored_exponent = bits >> 52;
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  const DiyFp m = stored_exponent == 0 ? DiyFp{fraction, -1074}
                                       : DiyFp{fraction | std::uint64_t{1} << 52,
                                               static_cast<int>(stored_exponent) - 1075};
  const bool lower_is_closer = fraction == 0 && stored_exponent > 1;
  const DiyFp plus = normalize({2 * m.f + 1, m.e - 1});
  DiyFp minus = lower_is_closer ? DiyFp{4 * m.f - 1, m.e - 2} : DiyFp{2 * m.f - 1, m.e - 1};
  minus = {minus.f << (minus.e - plus.e), plus.e};
  const DiyFp w = normalize(m);

  // Scaled by 10^-k; each product may be one unit off, so the interval is
  // narrowed by one unit either side to keep every number in it safe.
  const CachedPower& c = cached_power_for(plus.e);
  const DiyFp scale{c.f, c.e};
  const DiyFp value = multiply(w, scale);
  const DiyFp low{multiply(minus, scale).f + 1, value.e};
  const DiyFp high{multiply(plus, scale).f - 1, value.e};
  exponent = -c.k;

  // The digits of `high`, as few as bring the number within `delta` of it.
  const int shift = -high.e;
  const std::uint64_t one = std::uint64_t{1} << shift;
  std::uint64_t delta = high.f - low.f;
  std::uint64_t dist = high.f - value.f;
  auto integral = static_cast<std::uint32_t>(high.f >> shift);
  std::uint64_t fraction_part = high.f & (one - 1);
  int len = 0;
  std::uint32_t pow10 = 1;
  int left = 1;  // integral digits still to write
  while (pow10 <= integral / 10) {
    pow10 *= 10;
    ++left;
  }
  while (left > 0) {
    digits[len++] = static_cast<char>('0' + integral / pow10);
    integral %= pow10;
    --left;
    const std::uint64_t rest = (std::uint64_t{integral} << shift) + fraction_part;
    if (rest <= delta) {
      exponent += left;
      round_toward_value(digits, len, dist, delta, rest, std::uint64_t{pow10} << shift);
      return len;
    }
    pow10 /= 10;
  }
  for (;;) {
    fraction_part *= 10;
    digits[len++] = static_cast<char>('0' + (fraction_part >> shift));
    fraction_part &= one - 1;
    --exponent;
    delta *= 10;
    dist *= 10;
    if (fraction_part <= delta) break;
  }
  round_toward_value(digits, len, dist, delta, fraction_part, one);
  return len;
}

char* put(char* out, const char* text, std::size_t n) {
  std::memcpy(out, text, n);
  return out + n;
}

}  // namespace

char* format_json_double(double v, char* out) {
  if (std::signbit(v)) {
    *out++ = '-';
    v = -v;
  }
  if (v == 0) return put(out, "0.0", 3);
  char digits[17];  // Grisu2 gives at most 17 digits for a double
  int exponent = 0;
  const int len = grisu2(v, digits, exponent);
  const auto ulen = static_cast<std::size_t>(len);
  // The number is 0.digits × 10^point: plain notation while the point falls
  // within 15 digits before it or 3 zeros after it, else d.ddde±XX.
  const int point = len + exponent;
  constexpr int kMaxPoint = 15, kMinPoint = -4;
  if (len <= point && point <= kMaxPoint) {
    out = put(out, digits, ulen);
    const auto zeros = static_cast<std::size_t>(point - len);
    std::memset(out, '0', zeros);
    return put(out + zeros, ".0", 2);
  }
  if (0 < point && point <= kMaxPoint) {
    const auto whole = static_cast<std::size_t>(point);
    out = put(out, digits, whole);
    *out++ = '.';
    return put(out, digits + whole, ulen - whole);
  }
  if (kMinPoint < point && point <= 0) {
    const auto zeros = static_cast<std::size_t>(-point);
    out = put(out, "0.", 2);
    std::memset(out, '0', zeros);
    return put(out + zeros, digits, ulen);
  }
  *out++ = digits[0];
  if (len > 1) {
    *out++ = '.';
    out = put(out, digits + 1, ulen - 1);
  }
  *out++ = 'e';
  int e = point - 1;
  *out++ = e < 0 ? '-' : '+';
  if (e < 0) e = -e;
  if (e >= 100) *out++ = static_cast<char>('0' + e / 100);
  *out++ = static_cast<char>('0' + e / 10 % 10);  // at least two digits, as %g writes
  *out++ = static_cast<char>('0' + e % 10);
  return out;
}

}  // namespace marrowvale::dat::detail

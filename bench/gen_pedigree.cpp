// gen_pedigree: writes a synthetic, deterministic pedigree in the layout of
// PrunedPedFile1.dat to standard output, for the benchmark.
//
//   gen_pedigree N [start-value] > PrunedPedFile1.dat
//
// Animals 1..N in record order, grouped in generations; parents come from the
// three generations before, so every parent precedes its offspring. The
// inbreeding coefficients are plausible values, not the true ones.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

namespace {

constexpr std::uint64_t default_start_value = 20240611;

// Keeps original IDs distinct, positive and below 214748364, so that every
// gamete code (ID*10+2) fits 32 bits.
constexpr std::uint32_t first_origid = 1000000;
constexpr std::uint32_t origid_ceiling = 200000000;
constexpr std::uint32_t max_animals = origid_ceiling - first_origid;

std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// xoshiro256**: small, fast, and the same stream on every platform.
class Rng {
public:
    explicit Rng(std::uint64_t start_value) {
        std::uint64_t sm = start_value;
        for (auto& word : s_) word = splitmix64(sm);
    }

    std::uint64_t next() {
        const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
        const std::uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }

    // Uniform in 0..bound-1 (bound >= 1), by the multiply-shift method.
    std::uint32_t below(std::uint32_t bound) { return static_cast<std::uint32_t>(((next() >> 32) * bound) >> 32); }

    // Uniform in [0, 1).
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

private:
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t s_[4]{};
};

// Large output buffer, written with fwrite; records are formatted in place.
class Output {
public:
    static constexpr std::size_t capacity = std::size_t{4} << 20;
    static constexpr std::size_t max_record = 256;

    char* reserve() {
        if (used_ + max_record > capacity) flush();
        return buf_ + used_;
    }
    void commit(const char* end) { used_ = static_cast<std::size_t>(end - buf_); }

    void flush() {
        if (used_ != 0 && std::fwrite(buf_, 1, used_, stdout) != used_) fail();
        used_ = 0;
    }
    void finish() {
        flush();
        if (std::fflush(stdout) != 0) fail();
    }

private:
    [[noreturn]] static void fail() {
        std::fputs("gen_pedigree: cannot write to standard output\n", stderr);
        std::exit(1);
    }
    static char buf_[capacity];
    std::size_t used_ = 0;
};

char Output::buf_[Output::capacity];

// Right-aligned in `width` columns, with at least one blank before it so that
// neighbouring values never run together.
char* put_uint(char* p, std::uint32_t v, int width) {
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (int pad = (width - n > 0) ? width - n : 1; pad > 0; --pad) *p++ = ' ';
    while (n > 0) *p++ = digits[--n];
    return p;
}

char* put_right(char* p, const char* text, std::size_t len, int width) {
    for (int pad = (width - static_cast<int>(len) > 0) ? width - static_cast<int>(len) : 1; pad > 0; --pad) *p++ = ' ';
    std::memcpy(p, text, len);
    return p + len;
}

// 17 significant digits, as list-directed output carries them: exponent form
// below 0.1 (1.2345678901234567E-02), fixed form from 0.1 on, and the exact
// fractions of close matings in fixed form (0.062500000000000000).
enum class RealStyle { automatic, fixed };

char* put_finb(char* p, double f, RealStyle style, int width) {
    char text[48];
    char* end = text;
    if (f == 0.0) {
        static constexpr std::string_view zero = "0.0000000000000000";
        std::memcpy(text, zero.data(), zero.size());
        end = text + zero.size();
    } else if (f >= 0.1) {
        end = std::to_chars(text, text + sizeof text, f, std::chars_format::fixed, 17).ptr;
    } else if (style == RealStyle::fixed) {
        // One leading zero after the point for values in [0.01, 0.1).
        end = std::to_chars(text, text + sizeof text, f, std::chars_format::fixed, 18).ptr;
    } else {
        end = std::to_chars(text, text + sizeof text, f, std::chars_format::scientific, 16).ptr;
        for (char* c = text; c != end; ++c)
            if (*c == 'e') *c = 'E';
    }
    return put_right(p, text, static_cast<std::size_t>(end - text), width);
}

struct Args {
    std::uint32_t animals = 0;
    std::uint64_t start_value = default_start_value;
};

template <typename T>
bool parse_number(const char* text, T& out) {
    const char* end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, out);
    return ec == std::errc{} && ptr == end && ptr != text;
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: gen_pedigree N [start-value] > PrunedPedFile1.dat\n"
                 "  N            number of animals, 0..%u\n"
                 "  start-value  fixed random state (default %llu)\n",
                 static_cast<unsigned>(max_animals), static_cast<unsigned long long>(default_start_value));
    std::exit(2);
}

Args parse_args(int argc, char** argv) {
    Args args;
    if (argc < 2 || argc > 3) usage();
    if (!parse_number(argv[1], args.animals) || args.animals > max_animals) usage();
    if (argc == 3 && !parse_number(argv[2], args.start_value)) usage();
    return args;
}

// Sex as a pure function of the animal, so that sires can be picked male and
// dams female without a table: 1 male, 2 female.
std::uint32_t sex_of(std::uint32_t id, std::uint64_t key) {
    std::uint64_t state = key ^ id;
    return (splitmix64(state) >> 63) != 0 ? 1U : 2U;
}

// A parent of the wanted sex from running numbers first..last; gives up after
// a few tries and keeps the last draw, which a pedigree tolerates.
std::uint32_t pick_parent(Rng& rng, std::uint32_t first, std::uint32_t last, std::uint32_t sex, std::uint64_t key) {
    std::uint32_t candidate = 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
        candidate = first + rng.below(last - first + 1);
        if (sex_of(candidate, key) == sex) break;
    }
    return candidate;
}

struct Inbreeding {
    double value;
    RealStyle style;
};

Inbreeding draw_inbreeding(Rng& rng) {
    static constexpr double close_matings[] = {0.015625, 0.03125, 0.0625, 0.125, 0.25};
    const std::uint32_t r = rng.below(100);
    if (r < 20) return {0.0, RealStyle::automatic};
    if (r < 26) return {close_matings[rng.below(5)], RealStyle::fixed};
    const double u = rng.unit();
    return {0.2 * u * u * u, RealStyle::automatic};
}

void write_pedigree(const Args& args) {
    Rng rng(args.start_value);
    const std::uint64_t sex_key = rng.next();
    const std::uint32_t n = args.animals;
    const std::uint32_t generation_size = n / 25 > 4 ? n / 25 : 4;
    const std::uint32_t origid_step = n == 0 ? 1 : ((max_animals / n) < 10 ? max_animals / n : 10);

    Output out;
    for (std::uint32_t id = 1; id <= n; ++id) {
        const std::uint32_t generation = (id - 1) / generation_size;
        std::uint32_t sire = 0;
        std::uint32_t dam = 0;
        Inbreeding finb{0.0, RealStyle::automatic};

        // Generation 0 is all founders; later ones take in a founder now and
        // then, about one animal in ten overall.
        const bool founder = generation == 0 || rng.below(16) == 0;
        if (!founder) {
            const std::uint32_t oldest = generation >= 3 ? generation - 3 : 0;
            const std::uint32_t first = oldest * generation_size + 1;
            const std::uint32_t last = generation * generation_size;
            const std::uint32_t missing = rng.below(100);
            if (missing >= 5) sire = pick_parent(rng, first, last, 1, sex_key);
            if (missing < 5 || missing >= 9) dam = pick_parent(rng, first, last, 2, sex_key);
            if (dam == sire) dam = 0;  // tiny generations: no selfing
            if (sire != 0 && dam != 0) finb = draw_inbreeding(rng);
        }

        const std::uint32_t origid = first_origid + (id - 1) * origid_step + rng.below(origid_step);
        const std::uint32_t birth_year = 1990 + generation;

        char* p = out.reserve();
        p = put_uint(p, id, 9);
        p = put_uint(p, sire, 9);
        p = put_uint(p, dam, 9);
        p = put_uint(p, origid, 11);
        p = put_uint(p, birth_year, 6);
        p = put_uint(p, sex_of(id, sex_key), 3);
        p = put_finb(p, finb.value, finb.style, 24);
        *p++ = '\n';
        out.commit(p);
    }
    out.finish();
}

}  // namespace

int main(int argc, char** argv) {
    write_pedigree(parse_args(argc, argv));
    return 0;
}

// Whole runs of the program on small sound pedigrees, judged against the
// gametic relationship matrix G built here from the pedigree alone: the
// inverse in taldrex.zkv must multiply G to the identity, and its
// log-determinant line must match a Cholesky factorisation of G.
//
// Gamete 2i-1 comes from the sire of animal i, gamete 2i from its dam. At any
// locus a gamete copies one of its parent's two gametes, each with chance one
// half, so
//   G(g,g) = 1,  G(g,h) = (G(2p-1,h) + G(2p,h)) / 2  for h < g,
// with p the parent passing on g (0 when p is unknown), and G(2i-1,2i) = F_i.
// The inverse is sparse because each gamete's Mendelian sampling variance
// depends only on its parent's inbreeding, (1 - F_p)/2, whose reciprocal
// 2/(1 - F_p) is the weight d the program works with.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pedigree_maker.h"

namespace {

using mktest::Animal;
using mktest::Dense;
using mktest::female;
using mktest::male;
using mktest::Pedigree;

namespace fs = std::filesystem;

// --- the truth, built here ------------------------------------------------

std::size_t slot(int one_based) { return static_cast<std::size_t>(one_based - 1); }

Dense gametic_relationship(const std::vector<Animal>& animals) {
    const int ngam = 2 * static_cast<int>(animals.size());
    Dense g(static_cast<std::size_t>(ngam));
    for (int x = 1; x <= ngam; ++x) {
        const Animal& owner = animals[slot((x + 1) / 2)];
        const int parent = x % 2 == 1 ? owner.sire : owner.dam;
        for (int h = 1; h < x; ++h) {
            const double v = parent > 0 ? (g(slot(2 * parent - 1), slot(h)) + g(slot(2 * parent), slot(h))) / 2 : 0.0;
            g(slot(x), slot(h)) = v;
            g(slot(h), slot(x)) = v;
        }
        g(slot(x), slot(x)) = 1.0;
    }
    return g;
}

// Natural log of the determinant of a symmetric positive definite matrix.
double log_determinant(Dense m) {
    const std::size_t n = m.size();
    double sum = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        double pivot = m(j, j);
        for (std::size_t k = 0; k < j; ++k) pivot -= m(j, k) * m(j, k);
        if (!(pivot > 0.0)) {
            ADD_FAILURE() << "G is not positive definite at gamete " << j + 1;
            return NAN;
        }
        const double root = std::sqrt(pivot);
        m(j, j) = root;
        sum += std::log(root);
        for (std::size_t i = j + 1; i < n; ++i) {
            double v = m(i, j);
            for (std::size_t k = 0; k < j; ++k) v -= m(i, k) * m(j, k);
            m(i, j) = v / root;
        }
    }
    return 2.0 * sum;
}

// --- running the program ----------------------------------------------------

class ScratchDir {
public:
    ScratchDir() {
        std::string templ = (fs::temp_directory_path() / "morvak-truth-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = templ;
    }
    ~ScratchDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

struct Run {
    int status = -1;
    std::string out, zkv, codes;
};

Run run_program(const std::string& pedigree) {
    ScratchDir dir;
    write_file(dir.path() / "PrunedPedFile1.dat", pedigree);
    const std::string command = "cd '" + dir.path().string() + "' && '" MORVAK_PROGRAM "' >stdout.txt 2>stderr.txt";
    const int raw = std::system(command.c_str());
    Run run;
    run.status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = read_file(dir.path() / "stdout.txt");
    run.zkv = read_file(dir.path() / "taldrex.zkv");
    run.codes = read_file(dir.path() / "taldrex.codes");
    if (run.status != 0)
        ADD_FAILURE() << "exit status " << run.status << ", stderr:\n" << read_file(dir.path() / "stderr.txt");
    return run;
}

// --- reading its output -----------------------------------------------------

// Lines without their line ends; both LF and CR LF are accepted.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

bool only_blanks(std::string_view s) { return s.find_first_not_of(' ') == std::string_view::npos; }

// A right-aligned integer field; false unless the whole field is the number.
bool int_field(std::string_view field, int& value) {
    const std::size_t start = field.find_first_not_of(' ');
    if (start == std::string_view::npos) return false;
    const char* end = field.data() + field.size();
    const auto [ptr, ec] = std::from_chars(field.data() + start, end, value);
    return ec == std::errc() && ptr == end;
}

bool double_field(std::string_view field, double& value) {
    const std::string copy(field);
    char* end = nullptr;
    value = std::strtod(copy.c_str(), &end);
    return end != copy.c_str() && only_blanks(end);
}

struct Element {
    int row, col;
    double value;
};

struct InverseFile {
    double logdet = NAN, logdet10 = NAN;
    std::vector<Element> elements;
};

InverseFile parse_inverse(const std::string& text) {
    InverseFile f;
    const std::vector<std::string> lines = lines_of(text);
    if (lines.empty()) {
        ADD_FAILURE() << "taldrex.zkv is empty";
        return f;
    }
    {
        const std::string& head = lines[0];
        char* end = nullptr;
        f.logdet = std::strtod(head.c_str(), &end);
        const char* second = end;
        f.logdet10 = std::strtod(second, &end);
        EXPECT_TRUE(end != second && only_blanks(end)) << "log-determinant line |" << head << "|";
    }
    for (std::size_t n = 1; n < lines.size(); ++n) {
        const std::string_view line = lines[n];
        Element e{};
        const bool ok = line.size() == 32 && int_field(line.substr(0, 8), e.row) &&
                        int_field(line.substr(8, 8), e.col) && double_field(line.substr(16, 16), e.value);
        if (!ok) {
            ADD_FAILURE() << "element line " << n + 1 << " |" << line << "|";
            continue;
        }
        f.elements.push_back(e);
    }
    return f;
}

// The integer after a label on standard output: right-aligned in 11 columns
// or in its shortest form after one blank.
int count_after(const std::string& out, std::string_view label) {
    for (const std::string& line : lines_of(out)) {
        const std::size_t found = line.find(label);
        if (found == std::string::npos) continue;
        std::string_view rest = std::string_view(line).substr(found + label.size());
        rest = rest.substr(0, rest.find_last_not_of(' ') + 1);
        int value = 0;
        if (int_field(rest, value)) return value;
        ADD_FAILURE() << "no count in |" << line << "|";
        return -1;
    }
    ADD_FAILURE() << "no line with \"" << label << "\" on standard output:\n" << out;
    return -1;
}

// --- the checks -------------------------------------------------------------

// Each printed element is off by at most half a unit in its 8th decimal, so
// entry (i, j) of G times the printed inverse may miss the identity by up to
// 5e-9 times the sum of |G(i,k)| over the stored k of column j; the double
// arithmetic on either side adds far less than the 1e-12 allowed on top.
constexpr double half_print_unit = 5e-9;
constexpr double arithmetic_slack = 1e-12;

void expect_inverse_of(const Dense& g, const std::vector<Element>& elements) {
    const std::size_t n = g.size();
    Dense inverse(n);
    std::vector<std::vector<std::size_t>> stored_rows(n);  // per column
    std::set<std::pair<int, int>> seen;
    for (const Element& e : elements) {
        if (e.row < 1 || e.row > e.col || e.col > static_cast<int>(n)) {
            ADD_FAILURE() << "element (" << e.row << ", " << e.col << ") outside the upper triangle of " << n
                          << " gametes";
            continue;
        }
        if (!seen.insert({e.row, e.col}).second) {
            ADD_FAILURE() << "element (" << e.row << ", " << e.col << ") written twice";
            continue;
        }
        if (e.row != e.col) {
            EXPECT_NE(e.value, 0.0) << "zero element (" << e.row << ", " << e.col << ") written";
        }
        inverse(slot(e.row), slot(e.col)) = e.value;
        inverse(slot(e.col), slot(e.row)) = e.value;
        stored_rows[slot(e.col)].push_back(slot(e.row));
        if (e.row != e.col) stored_rows[slot(e.row)].push_back(slot(e.col));
    }
    int misses = 0;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            double product = 0.0, bound = 0.0;
            for (const std::size_t k : stored_rows[j]) {
                product += g(i, k) * inverse(k, j);
                bound += std::fabs(g(i, k));
            }
            const double expected = i == j ? 1.0 : 0.0;
            const double tolerance = half_print_unit * bound + arithmetic_slack;
            if (!(std::fabs(product - expected) <= tolerance) && ++misses <= 5)
                ADD_FAILURE() << "(G * inverse)(" << i + 1 << ", " << j + 1 << ") = " << product << ", want "
                              << expected << " within " << tolerance;
        }
    }
    EXPECT_EQ(misses, 0) << "entries of G * inverse off the identity";
}

// The natural value has at least 16 significant digits; the factorisation of
// G, well conditioned for these pedigrees, agrees far closer than 1e-9.
constexpr double logdet_tolerance = 1e-9;
// The base-10 value divides by ln 10 rounded to single precision. Printing
// both values to 16 or more digits and one rounding of the quotient stay
// within 2e-15 relative; log10(e) in full precision would miss by 1.4e-8.
constexpr double single_ln10 = 2.3025851249694824;
constexpr double base10_relative_tolerance = 2e-15;

void expect_log_determinant(const Dense& g, const InverseFile& f) {
    const double truth = log_determinant(g);
    EXPECT_NEAR(f.logdet, truth, logdet_tolerance) << "natural log-determinant";
    EXPECT_LE(std::fabs(f.logdet10 - f.logdet / single_ln10), base10_relative_tolerance * std::fabs(f.logdet10))
        << "base-10 log-determinant " << f.logdet10 << " for natural " << f.logdet;
}

void expect_codes(const std::vector<Animal>& animals, const std::string& text) {
    const std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(lines.size(), 2 * animals.size()) << "code lines";
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const std::string_view line = lines[n];
        int gamete = 0, code = 0;
        if (!(line.size() == 23 && int_field(line.substr(0, 8), gamete) && int_field(line.substr(8, 15), code))) {
            ADD_FAILURE() << "code line " << n + 1 << " |" << line << "|";
            continue;
        }
        const int want = animals[n / 2].origid * 10 + (n % 2 == 0 ? 1 : 2);
        EXPECT_EQ(gamete, static_cast<int>(n) + 1);
        EXPECT_EQ(code, want) << "code of gamete " << n + 1;
    }
}

// Our own two recursions must agree before they can judge the program.
void expect_coefficients_match(const std::vector<Animal>& animals, const Dense& g) {
    for (std::size_t i = 0; i < animals.size(); ++i)
        EXPECT_DOUBLE_EQ(g(2 * i, 2 * i + 1), animals[i].finb) << "inbreeding of animal " << i + 1;
}

void expect_truthful_run(const std::vector<Animal>& animals, const std::string& pedigree) {
    const Dense g = gametic_relationship(animals);
    expect_coefficients_match(animals, g);
    const Run run = run_program(pedigree);
    if (run.status != 0) return;
    const InverseFile inverse = parse_inverse(run.zkv);
    expect_inverse_of(g, inverse.elements);
    expect_log_determinant(g, inverse);
    expect_codes(animals, run.codes);
    EXPECT_EQ(count_after(run.out, "No. of gametes               ="), static_cast<int>(2 * animals.size()));
    EXPECT_EQ(count_after(run.out, "No. of elements in inverse G ="), static_cast<int>(inverse.elements.size()));
}

// --- the pedigrees ----------------------------------------------------------

Pedigree founders_only() {
    Pedigree p;
    for (int i = 0; i < 5; ++i) p.add(0, 0, 2001, i % 2 == 0 ? male : female);
    return p;
}

Pedigree full_sibs() {
    Pedigree p;
    const int s = p.add(0, 0, 2001, male), d = p.add(0, 0, 2001, female);
    for (int i = 0; i < 4; ++i) p.add(s, d, 2003, i % 2 == 0 ? male : female);
    return p;
}

// Paternal half sibs from three dams, and maternal half sibs from two sires.
Pedigree half_sibs() {
    Pedigree p;
    const int s1 = p.add(0, 0, 2001, male), s2 = p.add(0, 0, 2001, male);
    const int d1 = p.add(0, 0, 2001, female), d2 = p.add(0, 0, 2001, female), d3 = p.add(0, 0, 2001, female);
    p.add(s1, d1, 2003, male);
    p.add(s1, d2, 2003, female);
    p.add(s1, d3, 2003, female);
    p.add(s2, d3, 2003, male);
    return p;
}

// Full-sib mating over five generations, then a sire on his own daughter and
// a half-sib mating, so inbreeding climbs well past one half.
Pedigree inbred_generations() {
    Pedigree p;
    int s = p.add(0, 0, 2001, male), d = p.add(0, 0, 2001, female);
    for (int gen = 1; gen <= 5; ++gen) {
        const int son = p.add(s, d, 2001 + 2 * gen, male), daughter = p.add(s, d, 2001 + 2 * gen, female);
        s = son;
        d = daughter;
    }
    const int daughter = p.add(s, d, 2013, female);
    const int backcross = p.add(s, daughter, 2015, female);
    const int other_dam = p.add(0, 0, 2011, female);
    const int half_brother = p.add(s, other_dam, 2013, male);
    p.add(half_brother, backcross, 2017, male);
    return p;
}

Pedigree missing_sire_only() {
    Pedigree p;
    const int s = p.add(0, 0, 2001, male), d = p.add(0, 0, 2001, female);
    const int a = p.add(0, d, 2003, female);
    const int b = p.add(s, a, 2005, male);
    p.add(0, a, 2005, female);
    p.add(b, a, 2007, female);
    return p;
}

Pedigree missing_dam_only() {
    Pedigree p;
    const int s = p.add(0, 0, 2001, male), d = p.add(0, 0, 2001, female);
    const int a = p.add(s, 0, 2003, male);
    const int b = p.add(a, d, 2005, female);
    p.add(a, 0, 2005, male);
    p.add(a, b, 2007, male);
    return p;
}

// Eight generations of matings among the two generations before, with some
// parents unknown, drawn from a fixed random state.
Pedigree random_matings() {
    Pedigree p;
    std::mt19937 random(20240611u);
    std::vector<int> males, females, previous_males, previous_females;
    for (int i = 0; i < 8; ++i) (i % 2 == 0 ? males : females).push_back(p.add(0, 0, 2001, i % 2 == 0 ? male : female));
    const auto pick = [&random](const std::vector<int>& a, const std::vector<int>& b) {
        const std::size_t n = a.size() + b.size();
        const std::size_t k = std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
        return k < a.size() ? a[k] : b[k - a.size()];
    };
    for (int gen = 1; gen <= 8; ++gen) {
        std::vector<int> new_males, new_females;
        for (int i = 0; i < 16; ++i) {
            const bool unknown = std::uniform_int_distribution<int>(0, 9)(random) == 0;
            const int s = unknown && i % 2 == 0 ? 0 : pick(males, previous_males);
            const int d = unknown && i % 2 == 1 ? 0 : pick(females, previous_females);
            const int sex = i % 2 == 0 ? male : female;
            (sex == male ? new_males : new_females).push_back(p.add(s, d, 2001 + 2 * gen, sex));
        }
        previous_males = std::exchange(males, new_males);
        previous_females = std::exchange(females, new_females);
    }
    return p;
}

struct Case {
    const char* name;
    Pedigree (*make)();
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TruthTest : public ::testing::TestWithParam<Case> {};

TEST_P(TruthTest, InverseTimesRelationshipIsIdentity) {
    Pedigree p = GetParam().make();
    mktest::set_inbreeding(p.animals);
    expect_truthful_run(p.animals, mktest::pedigree_text(p.animals));
}

INSTANTIATE_TEST_SUITE_P(Pedigrees, TruthTest,
                         ::testing::Values(Case{"founders_only", founders_only}, Case{"full_sibs", full_sibs},
                                           Case{"half_sibs", half_sibs}, Case{"inbred_generations", inbred_generations},
                                           Case{"missing_sire_only", missing_sire_only},
                                           Case{"missing_dam_only", missing_dam_only},
                                           Case{"random_matings", random_matings}),
                         [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// --- the example pedigree ---------------------------------------------------

std::vector<Animal> read_example(const std::string& text) {
    std::vector<Animal> animals;
    std::istringstream in(text);
    int id = 0;
    Animal a;
    while (in >> id >> a.sire >> a.dam >> a.origid >> a.aux1 >> a.aux2 >> a.finb) {
        EXPECT_EQ(id, static_cast<int>(animals.size()) + 1) << "running numbers follow the records";
        EXPECT_TRUE(a.sire < id && a.dam < id && a.sire >= 0 && a.dam >= 0) << "parents before animal " << id;
        animals.push_back(a);
    }
    EXPECT_TRUE(in.eof()) << "unreadable record after animal " << animals.size();
    return animals;
}

TEST(ExamplePedigree, IsSoundAndRunsTrue) {
    const std::string text = read_file(fs::path(MORVAK_SOURCE_DIR) / "examples" / "PrunedPedFile1.dat");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find('\r'), std::string::npos) << "LF line ends";
    const std::vector<Animal> animals = read_example(text);
    ASSERT_GE(animals.size(), 30u);

    std::set<int> origids;
    int inbred = 0;
    for (const Animal& a : animals) {
        EXPECT_TRUE(a.origid >= 100000 && a.origid <= 999999) << a.origid;
        EXPECT_TRUE(origids.insert(a.origid).second) << "original ID " << a.origid << " twice";
        inbred += a.finb > 0.0;
    }
    EXPECT_GE(inbred, 5) << "inbred animals";

    std::vector<Animal> recomputed = animals;
    mktest::set_inbreeding(recomputed);
    for (std::size_t i = 0; i < animals.size(); ++i)
        EXPECT_DOUBLE_EQ(animals[i].finb, recomputed[i].finb) << "inbreeding of animal " << i + 1;

    expect_truthful_run(animals, text);
}

}  // namespace

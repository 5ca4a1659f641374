// Small sound pedigrees with correct inbreeding coefficients, for the tests.
//
// An animal's running number is its position in the list plus one; every
// parent comes before its offspring. The inbreeding coefficients come from
// the tabular method on the additive relationship matrix, F_i = a(s,d)/2,
// which works in exact binary fractions for pedigrees this small.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace mktest {

struct Animal {
    int sire = 0;  // passes on the animal's first gamete; 0 = unknown
    int dam = 0;   // passes on the second gamete; 0 = unknown
    int origid = 0;
    int aux1 = 0;  // birth year
    int aux2 = 0;  // sex code: 1 male, 2 female
    double finb = 0.0;
};

// Square matrix of doubles, row-major, indexed from 0.
class Dense {
public:
    explicit Dense(std::size_t n) : n_(n), cells_(n * n, 0.0) {}
    std::size_t size() const { return n_; }
    double& operator()(std::size_t r, std::size_t c) { return cells_[r * n_ + c]; }
    double operator()(std::size_t r, std::size_t c) const { return cells_[r * n_ + c]; }

private:
    std::size_t n_;
    std::vector<double> cells_;
};

inline constexpr int male = 1;
inline constexpr int female = 2;

// Builds a pedigree record by record; the inbreeding coefficients are filled
// in by set_inbreeding once the pedigree is complete.
struct Pedigree {
    std::vector<Animal> animals;

    // Appends an animal and returns its running number. Original IDs are
    // distinct six-digit numbers, apart from the running numbers.
    int add(int sire, int dam, int year, int sex) {
        const int id = static_cast<int>(animals.size()) + 1;
        animals.push_back(Animal{sire, dam, 210000 + 37 * id, year, sex, 0.0});
        return id;
    }
};

// Additive relationship matrix by the tabular method; entry (i-1, j-1)
// belongs to running numbers i and j.
inline Dense additive_relationship(const std::vector<Animal>& animals) {
    const std::size_t n = animals.size();
    Dense a(n);
    const auto rel = [&a](int i, int j) {  // 0 stands for an unknown animal
        return i > 0 && j > 0 ? a(static_cast<std::size_t>(i - 1), static_cast<std::size_t>(j - 1)) : 0.0;
    };
    for (std::size_t i = 0; i < n; ++i) {
        const Animal& x = animals[i];
        const int self = static_cast<int>(i) + 1;
        for (int j = 1; j < self; ++j) {
            const double v = (rel(j, x.sire) + rel(j, x.dam)) / 2;
            a(i, static_cast<std::size_t>(j - 1)) = v;
            a(static_cast<std::size_t>(j - 1), i) = v;
        }
        a(i, i) = 1.0 + rel(x.sire, x.dam) / 2;
    }
    return a;
}

inline void set_inbreeding(std::vector<Animal>& animals) {
    const Dense a = additive_relationship(animals);
    for (std::size_t i = 0; i < animals.size(); ++i) animals[i].finb = a(i, i) - 1.0;
}

// 17 significant digits, in fixed-point form: enough to give back the very
// same double when read.
inline std::string coefficient_text(double f) {
    if (f == 0.0) return "0.0000000000000000";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.16e", f);  // the exponent after rounding to 17 digits
    const int exponent = std::atoi(std::strchr(buf, 'e') + 1);
    std::snprintf(buf, sizeof buf, "%.*f", exponent >= 16 ? 0 : 16 - exponent, f);
    return buf;
}

// One record per line, columns separated by blanks, LF line ends.
inline std::string pedigree_text(const std::vector<Animal>& animals) {
    std::string text;
    char buf[160];
    for (std::size_t i = 0; i < animals.size(); ++i) {
        const Animal& x = animals[i];
        std::snprintf(buf, sizeof buf, "%4d %4d %4d %8d %6d %2d  %s\n", static_cast<int>(i) + 1, x.sire, x.dam,
                      x.origid, x.aux1, x.aux2, coefficient_text(x.finb).c_str());
        text += buf;
    }
    return text;
}

}  // namespace mktest

#pragma once
// How loud one frequency is in a recorded signal: how tests find a tone in captured audio.
#include <cmath>
#include <numbers>
#include <span>

namespace nimbrel::testsupport {

// Power of `hz` in a mono signal sampled at `rate` (Goertzel), not normalised by length.
inline double powerAt(std::span<const float> x, double rate, double hz) {
    const double w = 2 * std::numbers::pi * hz / rate, coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float v : x) {
        const double s0 = v + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

}  // namespace nimbrel::testsupport

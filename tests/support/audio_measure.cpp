/*
 * Fits a sine of known frequency plus a constant to the left channel by least squares, then
 * compares the power left over with the power of the fitted sine. One pass over the window builds
 * the equations, a second measures the residue.
 */
#include "audio_measure.h"

#include <cmath>

namespace bvtest {

double sineResidueDb(const Frames& frames, double hz, size_t from, size_t count, int rate)
{
    const double w = 2 * M_PI * hz / rate;
    // Normal equations of cos, sin and 1, solved by Gauss-Jordan elimination.
    double S[3][4] = {};
    for (size_t n = from; n < from + count; ++n) {
        double b[3] = {std::cos(w * double(n)), std::sin(w * double(n)), 1.0};
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) S[i][j] += b[i] * b[j];
            S[i][3] += b[i] * frames[2 * n];
        }
    }
    // The matrix is symmetric with sums of squares on its diagonal, so no row swaps are done.
    // Afterwards each unknown is one division.
    for (int i = 0; i < 3; ++i) {
        for (int r = 0; r < 3; ++r) {
            if (r == i) continue;
            double m = S[r][i] / S[i][i];
            for (int c = 0; c < 4; ++c) S[r][c] -= m * S[i][c];
        }
    }
    double a = S[0][3] / S[0][0], b = S[1][3] / S[1][1], c = S[2][3] / S[2][2];
    double tone = 0, rest = 0;
    for (size_t n = from; n < from + count; ++n) {
        double fit = a * std::cos(w * double(n)) + b * std::sin(w * double(n));
        // The offset c leaves the residue but is not counted as tone.
        double r = frames[2 * n] - fit - c;
        tone += fit * fit;
        rest += r * r;
    }
    // These are powers, hence 10 and not 20: a residue at a thousandth of the tone's amplitude
    // gives -60 dB.
    return 10 * std::log10(rest / tone);
}

}  // namespace bvtest

// Writes the resampler's interpolation table: C[j] = sinc(j / 4096) * kaiser(j / 20480) for
// j = 1 ... 20479, one "%f\n" line each. C[0] (1.0) and C[20480] (0.0) are implied by the
// reader, so the file holds exactly 20479 lines.
//
// usage: gen-filter OUTPUT

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <string>

namespace {

constexpr int kPerCrossing = 4096;
constexpr int kCrossings = 5;
constexpr int kLast = kPerCrossing * kCrossings;  // 20480
// The Kaiser window's shape. With ten taps and 4096 table steps per sample, a larger beta lowers
// the leakage around whole multiples of the sampling rate (the distortion of low tones) and
// widens the transition band (the images of high tones). 7.15 gives the best worst case of both
// over speed ratios 0.90 ... 1.10: THD+N of a 1 kHz sine -79 dB, images and aliases of sines up
// to 12 kHz -71 dB (beta 6 gave -72 and -64; bench/bv_resample_bench measures them).
constexpr double kBeta = 7.15;

// Zeroth-order modified Bessel function of the first kind (power series).
double besselI0(double x)
{
    double sum = 1.0, term = 1.0, q = x * x / 4.0;
    for (int k = 1; k < 60; ++k) {
        term *= q / (double(k) * double(k));
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

double coefficient(int j)
{
    double d = double(j) / kPerCrossing;  // distance in samples, 0 ... 5
    double x = M_PI * d;
    double sinc = j == 0 ? 1.0 : std::sin(x) / x;
    double r = double(j) / kLast;  // 0 ... 1 across the half window
    double w = besselI0(kBeta * std::sqrt(std::max(0.0, 1.0 - r * r))) / besselI0(kBeta);
    return sinc * w;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: gen-filter OUTPUT\n");
        return 2;
    }
    std::string out = argv[1];
    std::string tmp = out + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) {
        std::perror(tmp.c_str());
        return 1;
    }
    for (int j = 1; j < kLast; ++j)
        std::fprintf(f, "%f\n", coefficient(j));
    if (std::fflush(f) != 0 || std::fclose(f) != 0 || std::rename(tmp.c_str(), out.c_str()) != 0) {
        std::perror(out.c_str());
        std::remove(tmp.c_str());
        return 1;
    }
    return 0;
}

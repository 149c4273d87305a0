// Writes the paper texture of the meeting exports: a 1254 x 1254 8-bit RGB PNG of off-white paper
// that tiles without a seam. The noise is periodic over the tile and drawn from a fixed seed, so
// every build makes the same file.
//   make_paper_texture OUT.png
#include <png.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int kSize = 1254;
constexpr std::uint64_t kSeed = 0x5eed'0f'9a9e'0001ULL;

std::uint64_t mix(std::uint64_t x) {
  // splitmix64's finaliser.
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A value in [-1, 1] for a lattice point of one octave.
double lattice(int octave, int x, int y) {
  const std::uint64_t h = mix(kSeed ^ mix(static_cast<std::uint64_t>(octave) << 40 ^ static_cast<std::uint64_t>(x) << 20 ^
                                          static_cast<std::uint64_t>(y)));
  return static_cast<double>(h >> 11) / static_cast<double>(1ULL << 53) * 2.0 - 1.0;
}

double smooth(double t) { return t * t * (3.0 - 2.0 * t); }

// Value noise with `cells` lattice cells across the tile, wrapping at its edges.
double periodic_noise(int octave, int cells, int px, int py) {
  const double fx = static_cast<double>(px) * cells / kSize;
  const double fy = static_cast<double>(py) * cells / kSize;
  const int x0 = static_cast<int>(fx);
  const int y0 = static_cast<int>(fy);
  const double tx = smooth(fx - x0);
  const double ty = smooth(fy - y0);
  const int x1 = (x0 + 1) % cells;
  const int y1 = (y0 + 1) % cells;
  const double top = lattice(octave, x0, y0) * (1 - tx) + lattice(octave, x1, y0) * tx;
  const double bottom = lattice(octave, x0, y1) * (1 - tx) + lattice(octave, x1, y1) * tx;
  return top * (1 - ty) + bottom * ty;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: make_paper_texture OUT.png\n", stderr);
    return 2;
  }
  // Cell counts that divide the tile, so each octave repeats exactly once per tile.
  struct Octave {
    int cells;
    double amplitude;
  };
  const Octave octaves[] = {{6, 2.2}, {11, 1.6}, {19, 1.2}, {38, 0.9}, {66, 0.7}, {114, 0.6}, {209, 0.5}, {418, 0.45}};
  std::vector<png_byte> pixels(static_cast<std::size_t>(kSize) * kSize * 3);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      double shade = 0;
      int octave = 0;
      for (const Octave& o : octaves) shade += o.amplitude * periodic_noise(octave++, o.cells, x, y);
      // Sparse fibres: a few darker flecks.
      const double fleck = lattice(99, x, y);
      if (fleck > 0.996) shade -= 4.0;
      const double base[3] = {249.0, 247.0, 239.0};
      const double tint[3] = {1.0, 1.0, 1.15};
      for (int c = 0; c < 3; ++c) {
        const double value = std::lround(base[c] + shade * tint[c]);
        pixels[(static_cast<std::size_t>(y) * kSize + x) * 3 + c] =
            static_cast<png_byte>(value < 0 ? 0 : value > 255 ? 255 : value);
      }
    }
  }

  // volatile: the libpng error path returns through longjmp and must still see the stream.
  std::FILE* volatile out = std::fopen(argv[1], "wb");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (png == nullptr || info == nullptr || setjmp(png_jmpbuf(png))) {
    std::fputs("make_paper_texture: libpng failed\n", stderr);
    std::fclose(out);
    std::remove(argv[1]);
    return 1;
  }
  png_init_io(png, out);
  png_set_IHDR(png, info, kSize, kSize, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 9);
  png_write_info(png, info);
  for (int y = 0; y < kSize; ++y) png_write_row(png, &pixels[static_cast<std::size_t>(y) * kSize * 3]);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return std::fclose(out) == 0 ? 0 : 1;
}

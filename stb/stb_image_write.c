// stb_image_write's PNG encoder (its row filters and chunks) with libdeflate as its zlib
// compressor: the same zlib streams in a third of the time and smaller than stb's own
// compressor makes, which is several times slower than zlib at the same level.
#include <libdeflate.h>
#include <stdlib.h>

enum { kLowestLevel = 1, kHighestLevel = 12 };

// As stbiw's compressor: a zlib stream of `data` at `level` in a buffer the encoder frees with
// STBIW_FREE, its size in `out_len`; null when memory runs out or the stream does not fit int.
static unsigned char* orvel_zlib_compress(unsigned char* data, int data_len, int* out_len,
                                          int level) {
    if (level < kLowestLevel) level = kLowestLevel;
    if (level > kHighestLevel) level = kHighestLevel;
    struct libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    if (!c) return NULL;
    const size_t bound = libdeflate_zlib_compress_bound(c, (size_t)data_len);
    unsigned char* out = bound <= (size_t)0x7fffffff ? (unsigned char*)malloc(bound) : NULL;
    const size_t n = out ? libdeflate_zlib_compress(c, data, (size_t)data_len, out, bound) : 0;
    libdeflate_free_compressor(c);
    if (n == 0) {
        free(out);
        return NULL;
    }
    *out_len = (int)n;
    return out;
}

#define STBIW_MALLOC(size) malloc(size)
#define STBIW_REALLOC(p, size) realloc(p, size)
#define STBIW_FREE(p) free(p)
#define STBIW_ZLIB_COMPRESS orvel_zlib_compress
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

// The builder's span raster: triangles become vertical spans in the cells of one band of grid
// rows, nearly touching intervals merging into one span with combined flags, source and
// cut-out bits; the flat form of all bands' rasters that the later phases work on; and the
// band runner that spreads band work over threads.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace walkgrid_detail {

struct RasterNode {
    float lo, hi;
    int32_t next;    // next node of the cell's list or of the free list, -1 at the end
    int32_t source;  // source id of the top surface, -1 for bridged spans
    uint8_t flags;   // bits 0, 1, 2 and 4 of WalkSpan::flags
    uint8_t cut;     // cut-out bits, later WalkSpan::extra
};

// One band of rows. Each cell's list is in ascending `lo`, neighbours more than 0.1 m apart.
struct Raster {
    float originX = 0, originZ = 0;
    float cell = 0.1f;
    int32_t width = 0;
    int32_t rows = 0;
    int32_t firstRow = 0;
    std::vector<int32_t> heads;  // first node of each cell, -1 empty; (row - firstRow)*width + col
    std::vector<RasterNode> nodes;
    int32_t freeHead = -1;

    // Sets the band's geometry and empties it; room is reserved for two nodes a cell.
    void init(float originX, float originZ, float cell, int32_t width, int32_t firstRow,
              int32_t rows);
    // Inserts [lo, hi] into the cell with local index `at`, merging with every span within
    // 0.1 m of it. `at` must be inside the band.
    void add(int32_t at, float lo, float hi, uint8_t flags, int32_t source, uint8_t cut);
    // Adds the exact height range of the triangle over every cell of the band that it
    // touches (cells widened by 0.1 mm). Vertices are x, y, z world metres; a triangle with
    // a non-finite coordinate touches nothing.
    void triangle(const float* a, const float* b, const float* c, uint8_t flags, int32_t source,
                  uint8_t cut);
};

struct CellSpan {
    float lo, hi;
    int32_t source;
    uint8_t flags;
    uint8_t cut;
};

// All bands flattened: cellStart over every cell of the grid plus one, spans in row-major
// cell order, each cell's spans in ascending `lo`.
struct CellSpans {
    std::vector<uint32_t> cellStart;
    std::vector<CellSpan> spans;
};

// Flattens the rasters (bands in order, covering the grid's rows) into fresh cell spans.
void flatten(const std::vector<Raster>& rasters, CellSpans& out);

// The number of threads band work uses: the hardware's count (1 when it reports none), at
// most 8.
int hardwareThreads();

// Calls f(b*rows/bands, (b+1)*rows/bands, b) once for every band b, on min(bands, threads)
// threads (the caller's included; `threads` capped at 8) taking bands from a shared counter;
// returns when every call is done. Band functions must not share writable state.
void parallelBands(int32_t rows, int32_t bands, const std::function<void(int32_t, int32_t, int32_t)>& f,
                   int threads);
inline void parallelBands(int32_t rows, int32_t bands,
                          const std::function<void(int32_t, int32_t, int32_t)>& f) {
    parallelBands(rows, bands, f, hardwareThreads());
}

}  // namespace walkgrid_detail

// The eye-spot depth test of the visibility bake: for one eye spot, the occluding triangles
// are drawn on the CPU into a cube of six depth maps around the spot, and every triangle and
// tested mesh box the spot can see is marked.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace visbake {

// One occluding triangle in world space: three vertices, its mesh and the position of its
// first index in that mesh's index list.
struct Tri {
    float v[9];
    int32_t mesh;
    int32_t first;
};

// Mesh classes of the visibility bake (one byte a mesh).
enum MeshClass : uint8_t {
    kClassKept = 0,   // never dropped, never tested
    kClassWhole = 1,  // dropped as a whole unless a spot sees its box
    kClassSolid = 2,  // its triangles occlude and are tested one by one
};

// A few nearby triangles of the scene and the box around their vertices (world space).
struct TriCluster {
    float lo[3], hi[3];
    uint32_t first, count;  // their range in EyeSpotScene::clusterTris
    float reach[3];         // the longest extent of one of them along each axis, rounded up
};

// The inputs every spot's test shares, and the two mark arrays it writes. The inputs are only
// read during the tests; a mark goes from 0 to 1 and never back, from any thread.
struct EyeSpotScene {
    std::vector<std::array<float, 3>> spots;     // world positions, metres
    int32_t faceSize = 256;                      // side of each cube face in texels
    std::vector<Tri> tris;                       // every triangle of the `solid` meshes
    std::vector<uint8_t> classes;                // MeshClass a mesh; its size is the mesh count
    std::vector<std::array<float, 6>> boxes;     // min x, y, z, max x, y, z a mesh (world space)
    std::vector<std::atomic<uint8_t>> triSeen;   // one a Tri
    std::vector<std::atomic<uint8_t>> meshSeen;  // one a mesh, set for `whole` meshes
    // Made by clearMarks from `tris`: the clusters, their triangles' indices in `tris` and a
    // copy of those triangles in cluster order, and one flag a cluster set once every one of
    // its triangles is marked.
    std::vector<TriCluster> clusters;
    std::vector<uint32_t> clusterTris;
    std::vector<Tri> clusterCopy;
    std::vector<std::atomic<uint8_t>> clusterDone;
    // Made by clearMarks: clusterCopy's vertices for the vector kernels, in groups of four
    // triangles (bake/visbake_lanes.h), each of the nine coordinates' four lanes together.
    std::vector<float> clusterLanes;
    // Made by clearMarks: one a group of clusterLanes, bit i set once lane i's triangle is
    // marked (the marks in cluster order, read a group at a time).
    std::vector<std::atomic<uint8_t>> groupMarks;
};

// Sizes both mark arrays to the triangle and mesh counts, every mark 0, and groups `tris`
// into clusters of nearby triangles (linear in the triangles after one sort). Call it after
// the inputs are set and before the first testEyeSpot.
void clearMarks(EyeSpotScene& scene);

// Draws the depth cube of spot `spot` and marks what it sees. Preconditions: finite inputs,
// spot < spots.size(), boxes and meshSeen one a mesh (classes.size()), triSeen and clusters
// made by clearMarks for the current `tris`; a scene that breaks the sizes is left unmarked.
// Clusters outside a face, or hidden by it, are passed over whole; the marks are exactly those
// of drawing and querying every triangle in every face. Safe to run for different
// spots of one scene at once; each thread keeps its face buffers between calls, so after a
// thread's first spot of a face size a call allocates nothing.
void testEyeSpot(EyeSpotScene& scene, uint64_t spot);

// One cube face of a thread's buffers: nearest depths and their max-pyramid.
struct FaceDepth {
    int32_t size = 0;                         // side in texels
    int32_t levels = 0;                       // 1 + floor(log2(size)), 0 when size < 1
    std::vector<float> depth;                 // size x size, row-major
    std::vector<std::vector<float>> pyramid;  // level k: (size >> k)^2 texels, row-major
};

// The calling thread's six faces as the last testEyeSpot on it left them (for tests).
const std::array<FaceDepth, 6>& threadFaces();

// The bound testEyeSpot takes on the extent (x1 - x0 and y1 - y0, texels) of the query
// rectangle of any triangle of `cluster` in face `face` (0 to 5) of a cube of `faceSize` texels
// around `spot`, or -1 when it takes none (the cluster reaches behind the near plane). For tests.
int clusterQueryExtentBound(const TriCluster& cluster, const std::array<float, 3>& spot, int face,
                            int32_t faceSize);

}  // namespace visbake

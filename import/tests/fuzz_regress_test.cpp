// Inputs the import fuzz targets found or were pointed at, kept as regression cases: every
// reader refuses them with its ordinary failure, quickly. Also checks that the committed seed
// inputs (made by the tests' own writers) are still accepted by their readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "import/apk_manifest.h"
#include "import/fsb5.h"
#include "import/scene_scan.h"
#include "testing/cpu_time.h"
#include "testing/test_files.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const fs::path kFuzzDir = fs::path(ORVEL_SOURCE_DIR) / "import" / "tests" / "fuzz";

using testing_support::filesIn;

// Runs the reader of fuzz target `target` over `bytes`: true when it accepts them (a
// manifest gives a package name, a blob a rebuilt Ogg stream, a probe file a colour);
// `message` says what it gave.
bool readAs(const std::string& target, const Bytes& bytes, std::string& message) {
    message.clear();
    if (target == "apk_manifest") {
        std::string package, version;
        readManifestXml(bytes.data(), bytes.size(), package, version);
        message = package.empty() ? "no package" : package;
        return !package.empty();
    }
    if (target == "fsb5") {
        const Bytes ogg = fsb5::ambienceOgg({&bytes}, &message);
        return !ogg.empty();
    }
    if (target == "lprb") {
        float rgb[3];
        const bool ok = readProbeAmbient(bytes.data(), bytes.size(), rgb);
        message = ok ? "ambient" : "no ambient";
        return ok;
    }
    ADD_FAILURE() << "no reader for " << target;
    return false;
}

const char* const kTargets[] = {"apk_manifest", "fsb5", "lprb"};

TEST(ImportFuzzRegress, SeedsAreAcceptedAndKeptInputsRefused) {
    if (fsb5::kSetups.size() != std::size(fsb5::kSetupSpecs))
        GTEST_SKIP() << "this libvorbis writes other setup packets";
    for (const char* t : kTargets) {
        SCOPED_TRACE(t);
        const std::vector<fs::path> seeds = filesIn(kFuzzDir / "seeds" / t);
        EXPECT_FALSE(seeds.empty());
        for (const fs::path& f : seeds) {
            std::string message;
            EXPECT_TRUE(readAs(t, testing_support::readFile(f), message)) << f << ": " << message;
        }
        for (const fs::path& f : filesIn(kFuzzDir / "regress" / t)) {
            std::string message;
            const testing_support::CpuTimer t0;  // work, not wall time
            EXPECT_FALSE(readAs(t, testing_support::readFile(f), message)) << f;
            EXPECT_FALSE(message.empty()) << f;
            EXPECT_LT(t0.seconds(), 2.0) << f;
        }
    }
}

}  // namespace

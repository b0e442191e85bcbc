/*
 * Shows or replaces the settings stored for one world. setSettings parses its argument into a
 * fresh record before any storage is touched, then setWorldSettings picks the store: a package has
 * its manifest read, changed in one member and rewritten, while another world gets a side file.
 * Failures come back as `error` text, which setSettings prints and turns into an exit status.
 */
#include "tool/settings_cmd.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/replace_file.h"
#include "package/oenv_manifest.h"
#include "package/oenv_writer.h"
#include "package/world_settings_json.h"
#include "tool/oenv_tool.h"

namespace {

constexpr const char* kSideSuffix = ".settings.json";

// Zero counts as unset for the other numbers but is a real value for frameRate, where only
// negatives are unset. A new settings field must be tested here too, or a record holding nothing
// else would remove the side file.
bool emptyRecord(const WorldSettings& s) {
    return s.resolution <= 0 && s.msaa < 1 && s.anisotropy < 1 && s.foveation <= 0 &&
           s.frameRate < 0 && s.tuned.empty();
}

// Writes all of `text` to `fd`, resuming after signals and short writes.
bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// The part file is written and closed before it is published, so a write error shows up while the
// old side file is still in place.
bool writeSideFile(const std::string& side, const std::string& text, std::string& error) {
    std::string part, why;
    const int fd = replacefile::createPart(side, replacefile::PartName::Shared, part, why);
    if (fd < 0) {
        error = "can't write " + side + ": " + replacefile::partFailureReason(part, why);
        return false;
    }
    const bool written = writeAll(fd, text);
    // Saved because the close below may change errno.
    const int writeErrno = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        const std::string reason = std::strerror(written ? errno : writeErrno);
        ::unlink(part.c_str());
        error = "can't write " + side + ": " + reason;
        return false;
    }
    if (!replacefile::publishPart(part, side, why)) {
        // publishPart's text is "couldn't replace SIDE: reason"; keep the reason.
        const std::string lead = "couldn't replace " + side + ": ";
        // Only a leading match is cut, so SIDE is not named twice; text without that lead is kept
        // whole.
        const std::string reason = why.rfind(lead, 0) == 0 ? why.substr(lead.size()) : why;
        error = "can't write " + side + ": " + reason;
        return false;
    }
    return true;
}

}  // namespace

namespace oenvtool {

bool setWorldSettings(const std::string& world, const WorldSettings& record, std::string& error) {
    if (isOenvPath(world)) {
        OenvManifest manifest;
        if (!oenvReadManifest(world, manifest)) {
            error = "not a Orvel environment (.oenv): " + world;
            return false;
        }
        manifest.settings = record;
        return oenvRewriteManifest(world, manifest, error);
    }
    const std::string side = world + kSideSuffix;
    // Applies to side files alone: a package returned above, with even an empty record stored in
    // its manifest.
    if (emptyRecord(record)) {
        ::unlink(side.c_str());  // a missing file or a failed removal is not reported
        return true;
    }
    return writeSideFile(side, toJson(record) + "\n", error);
}

int showSettings(const std::string& world) {
    std::printf("%s\n", toJson(worldSettingsFor(world)).c_str());
    return kToolOk;
}

int setSettings(const std::string& world, const std::string& argument) {
    WorldSettings record;
    // "--clear" is tested first, so it is never parsed as JSON and leaves the record as
    // constructed.
    if (argument != "--clear" && !fromJson(record, argument)) {
        std::fprintf(stderr, "oenv-tool settings: not settings JSON: %s\n", argument.c_str());
        return kToolUsage;
    }
    std::string error;
    if (!setWorldSettings(world, record, error)) {
        std::fprintf(stderr, "oenv-tool settings: %s\n", error.c_str());
        return kToolFailed;
    }
    std::printf("%s: %s\n", world.c_str(), record.describe().c_str());
    return kToolOk;
}

}  // namespace oenvtool

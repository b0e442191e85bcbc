// The VR session of orvel-home: OpenVR and renderer start-up, the frame loop, shut-down and
// restart, in scene mode (a scene application paced by SteamVR) or system mode (an overlay
// application handing its frames to the headset's compositor).
#pragma once

#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

struct Locomotion;
struct PerfSettings;

// The playback volume of the home's sounds, 0..1, set from the applied settings.
extern float g_volume;

// Runs the session with the homes given on the command line (possibly none). Returns 0 after a
// quit from SteamVR, 1 when start-up fails; does not return when it restarts the process.
// Diagnostics are "[orvel-home] " lines on standard error, which is redirected to the log file
// under the data root when it is not a terminal.
int runVr(const std::vector<std::string>& homes, bool system);

// The locomotion settings of `s` into `loc`, at start-up and when they change: turn mode,
// snap angle (5 to 180 degrees), walking, teleport mode and speed (0.1 to 10 m/s); an aim
// under way is dropped when teleport is off.
void applyLocomotionSettings(Locomotion& loc, const PerfSettings& s);

// The words of `text` separated by runs of white space, in order; none for an empty text.
std::vector<std::string> split(const std::string& text);

// The whole file with trailing white space removed; empty when it cannot be opened.
std::string readText(const std::string& path);

// System mode's device extensions for exporting frames: "VK_KHR_external_memory", then
// "VK_KHR_external_memory_fd", each appended only when the list does not hold it yet.
void appendExportExtensions(std::vector<std::string>& extensions);

// The physical device SteamVR renders with on `instance`, or null when it names none.
VkPhysicalDevice pickVrDevice(VkInstance instance);

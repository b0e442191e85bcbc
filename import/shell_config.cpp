/*
 * Finds one asset reference in a JSON text. The text goes through the parser, then through has()
 * for each optional member, and the ids are gathered in a local key that reaches the caller only
 * on success.
 */
#include "import/shell_config.h"

#include <exception>
#include <string>
#include <string_view>

#include "core/tinyjson.h"

namespace {

// The type is tested first, so a document or reference that is a number, string or array counts as
// having no members.
bool has(const tinyjson::Value& v, std::string_view key) {
    return v.type == tinyjson::kObject && v.objectValue.find(key) != v.objectValue.end();
}

}  // namespace

ShellConfigResult readFirstWorldAssetId(const uint8_t* data, size_t size, AssetKey& key) {
    const char* text = reinterpret_cast<const char*>(data);
    size_t at = 0;
    while (at < size &&
           (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n'))
        ++at;
    tinyjson::Value doc;
    try {
        tinyjson::Parser p{text + at, text + size, 0};
        doc = p.parseValue();
    } catch (const std::exception&) {
        doc = tinyjson::Value();  // a syntax error reads as no configuration at all
    }
    if (!has(doc, "firstWorldAssetId")) return ShellConfigResult::kMissingKey;
    const tinyjson::Value& ref = doc["firstWorldAssetId"];
    // Filled apart from `key`, so that a second id that fails to convert doesn't leave the caller
    // with half a reference.
    AssetKey k;
    try {
        // std::stoull: a JSON number (no text) or a non-decimal text throws, as it must.
        if (has(ref, "packageOrRemoteId"))
            k.packageOrRemoteId = std::stoull(ref["packageOrRemoteId"].strValue);
        if (has(ref, "ingestionId")) k.ingestionId = std::stoull(ref["ingestionId"].strValue);
    } catch (const std::exception&) {
        return ShellConfigResult::kBadIds;
    }
    k.targetId = uint32_t(ref["targetId"].asInt());
    key = k;
    return ShellConfigResult::kOk;
}

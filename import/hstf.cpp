/*
 * Reads JSON scene documents, overlays deltas on their entities and works out entity transforms,
 * parent paths, asset keys and component records. readHstfDoc keeps a document either as a parsed
 * tree or, when it is large, as its text plus the offset of each entity. viewHstf presents both
 * forms alike with deltas applied to copies, and indexHstf walks such a view once to collect ids,
 * labels, local transforms and parent links. HstfEntityWorldMatrix then multiplies the local
 * matrices up the parent chain. A view holds pointers into the document and the deltas, so both
 * must outlive it.
 */
#include "import/hstf.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "core/hash_mat.h"
#include "import/world_components.h"

using tinyjson::Value;

namespace {

// Bounds the walk up the parent links, which come from the document and may form a cycle.
constexpr int kMaxAncestors = 64;
// Values nested deeper than this are left out of the flattened fields. Counting starts at 1 for a
// component's own field, so a path of eight names is still written and a ninth level is dropped.
constexpr int kMaxFlattenDepth = 8;
constexpr size_t kGuidKeyLength = 13;
constexpr float kMinQuatLength = 1e-8f;
constexpr char kRemovedMark[] = "__removedByDelta";

// A member that is present but null counts as present; anything that is not an object has no
// members.
bool has(const Value& v, std::string_view key) {
    return v.type == tinyjson::kObject && v.objectValue.find(key) != v.objectValue.end();
}

const std::string& classOf(const Value& component) {
    return component["data"]["class"].strValue;
}

// A real truncated toward zero, saturating at the 64-bit limits (NaN gives 0), as an integer
// id field stores it.
int64_t truncated(double d) {
    // Casting NaN or an out-of-range double to an integer is undefined in C++, so these cases are
    // settled before the cast. The upper literal rounds to exactly 2^63, one above the largest
    // int64_t, hence the >= test.
    if (std::isnan(d)) return 0;
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return int64_t(d);
}

// The strict id conversion: a decimal string as std::stoull reads it; it throws for anything
// else (a JSON number has an empty text).
uint64_t strictId(const Value& v) { return std::stoull(v.strValue); }

void normalise(const float in[4], float out[4]) {
    const float l = std::sqrt(in[0] * in[0] + in[1] * in[1] + in[2] * in[2] + in[3] * in[3]);
    // A quaternion of nearly zero length has no direction and would divide by zero, so it becomes
    // the identity rotation.
    if (l < kMinQuatLength) {
        out[0] = out[1] = out[2] = 0;
        out[3] = 1;
        return;
    }
    for (int i = 0; i < 4; ++i) out[i] = in[i] / l;
}

// The scalar as text for a flattened field. The default branch covers null, and would also give
// "null" for an object or array, but flattenHstfJson descends into those instead of passing them
// here.
std::string valueText(const Value& v) {
    char buf[64];
    switch (v.type) {
    case tinyjson::kBool: return v.boolValue ? "true" : "false";
    case tinyjson::kInt: {
        const auto r = std::to_chars(buf, buf + sizeof buf, (long long)v.intValue);
        return std::string(buf, r.ptr);
    }
    case tinyjson::kReal: {
        // Six significant digits as "%g" writes them, whatever the locale.
        const auto r = std::to_chars(buf, buf + sizeof buf, v.realValue,
                                     std::chars_format::general, 6);
        return std::string(buf, r.ptr);
    }
    case tinyjson::kString: return v.strValue;
    default: return "null";
    }
}

// Builds paths such as "light.color"; with an empty prefix the key stands alone, so no path starts
// with a dot.
std::string memberPath(const std::string& prefix, const std::string& key) {
    return prefix.empty() ? key : prefix + "." + key;
}

std::string elementPath(const std::string& prefix, size_t index) {
    return prefix + "[" + std::to_string(index) + "]";
}

}  // namespace

// Angles are in radians. The product is qy * qx * qz, so the rotation about Z acts first, then X,
// then Y; changing a sign changes that order. For x = pi/2 and y = z = 0 the result is (0.7071, 0,
// 0, 0.7071).
void hstfEulerToQuat(float x, float y, float z, float out[4]) {
    const float sx = std::sin(x * 0.5f), cx = std::cos(x * 0.5f);
    const float sy = std::sin(y * 0.5f), cy = std::cos(y * 0.5f);
    const float sz = std::sin(z * 0.5f), cz = std::cos(z * 0.5f);
    out[0] = sx * cy * cz + cx * sy * sz;
    out[1] = cx * sy * cz - sx * cy * sz;
    out[2] = cx * cy * sz - sx * sy * cz;
    out[3] = cx * cy * cz + sx * sy * sz;
}

// Starts from a default Transform and overwrites only the parts that are present. Every component
// whose class name contains the searched text is applied in turn, so a later one overrides the
// same parts of an earlier one.
Transform parseHstfEntityTransform(const Value& entity) {
    Transform t;
    const Value& components = entity["components"];
    if (components.type != tinyjson::kArray) return t;
    for (const Value& c : components.arrayValue) {
        if (!has(c, "data")) continue;
        if (classOf(c).find("TransformPlatformComponent") == std::string::npos) continue;
        const Value& d = c["data"]["data"];
        if (has(d, "localPosition")) {
            const Value& p = d["localPosition"];
            t.position[0] = hstfNumber(p["x"]);
            t.position[1] = hstfNumber(p["y"]);
            t.position[2] = hstfNumber(p["z"]);
        }
        // localRotationQuat wins when both rotation members exist.
        const bool quat = has(d, "localRotationQuat");
        if (quat || has(d, "localRotation")) {
            const Value& r = quat ? d["localRotationQuat"] : d["localRotation"];
            const float x = hstfNumber(r["x"]), y = hstfNumber(r["y"]), z = hstfNumber(r["z"]);
            // The presence of w decides, not the member's name: four numbers under localRotation
            // are a quaternion too.
            if (has(r, "w")) {
                const float q[4] = {x, y, z, hstfNumber(r["w"])};
                normalise(q, t.rotation);
            } else if (quat) {
                // A quaternion without w gets w = 1 before normalising. So (1, 0, 0) becomes
                // (0.7071, 0, 0, 0.7071) here, whereas under localRotation the same numbers mean a
                // turn of 1 radian about X.
                const float q[4] = {x, y, z, 1};
                normalise(q, t.rotation);
            } else {
                hstfEulerToQuat(x, y, z, t.rotation);
            }
        }
        if (has(d, "localScale")) {
            const Value& s = d["localScale"];
            // An axis left out of the scale means 1, so that a partial scale does not flatten the
            // mesh along it.
            t.scale[0] = has(s, "x") ? hstfNumber(s["x"]) : 1;
            t.scale[1] = has(s, "y") ? hstfNumber(s["y"]) : 1;
            t.scale[2] = has(s, "z") ? hstfNumber(s["z"]) : 1;
        }
    }
    return t;
}

// Writes a column-major matrix for column vectors: scale, then rotation, then translation. The
// rotation formula holds only for a unit quaternion, which the rotation branches of
// parseHstfEntityTransform see to.
void hstfTransformMatrix(const Transform& t, float m[16]) {
    const float x = t.rotation[0], y = t.rotation[1], z = t.rotation[2], w = t.rotation[3];
    const float r[9] = {1 - 2 * (y * y + z * z), 2 * (x * y + z * w),     2 * (x * z - y * w),
                        2 * (x * y - z * w),     1 - 2 * (x * x + z * z), 2 * (y * z + x * w),
                        2 * (x * z + y * w),     2 * (y * z - x * w),     1 - 2 * (x * x + y * y)};
    for (int c = 0; c < 3; ++c) {
        // Each rotation column is multiplied by its own axis scale, which is what makes the scale
        // act before the rotation.
        for (int row = 0; row < 3; ++row) m[4 * c + row] = r[3 * c + row] * t.scale[c];
        m[4 * c + 3] = 0;
    }
    m[12] = t.position[0];
    m[13] = t.position[1];
    m[14] = t.position[2];
    m[15] = 1;
}

// The key that ties deltas to entities: at most 13 characters of what follows the last slash. An
// id without a slash is used from its start, and a shorter one is kept whole.
std::string hstfGuid13(std::string_view id) {
    const size_t slash = id.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? id : id.substr(slash + 1);
    return std::string(last.substr(0, kGuidKeyLength));
}

namespace {

// Ancestor labels joined root-most first; `labelOf(parent)` gives the label of a parent id.
template <class LabelOf>
std::string parentPath(const std::string& id, const HstfParentMap& parents, LabelOf labelOf) {
    std::string path;
    auto it = parents.find(id);
    // Each step puts the parent's label in front, so for c under b under a the path of c is "a/b";
    // the entity's own label is not part of it. An entity with no parent gives an empty path.
    for (int n = 0; it != parents.end() && n < kMaxAncestors; ++n) {
        const std::string& parent = it->second;
        const std::string label = labelOf(parent);
        path = path.empty() ? label : label + "/" + path;
        it = parents.find(parent);
    }
    return path;
}

}  // namespace

// Labels each ancestor by its name, or by its id when it is not in the map or has no name.
std::string entityParentPath(const std::string& id, const HstfEntityMap& entities,
                             const HstfParentMap& parents) {
    return parentPath(id, parents, [&](const std::string& parent) {
        const auto e = entities.find(parent);
        return e != entities.end() && has(*e->second, "name") ? (*e->second)["name"].strValue
                                                              : parent;
    });
}

// Gives the same path from an index, where indexHstf has already chosen between name and id for
// the label.
std::string entityParentPath(const std::string& id, const HstfIndex& index) {
    return parentPath(id, index.parents, [&](const std::string& parent) {
        const HstfIndex::Entry* e = index.find(parent);
        return e ? e->label : parent;
    });
}

// Takes the value of the last keyframe in array order, without looking at key times. If any level
// on the way is missing, `out` keeps what the caller put there, so the caller sets the default
// beforehand.
void curveLastValue(const Value& data, std::string_view key, float& out) {
    if (!has(data, key)) return;
    const Value& curve = data[key];
    if (!has(curve, "data")) return;
    const Value& inner = curve["data"];
    if (!has(inner, "keyframes")) return;
    const Value& frames = inner["keyframes"];
    if (frames.type != tinyjson::kArray || frames.arrayValue.empty()) return;
    const Value& last = frames.arrayValue.back();
    if (!has(last, "data") || !has(last["data"], "value")) return;
    out = hstfNumber(last["data"]["value"]);
}

// Throws when either 64-bit id is present but is not decimal text that fits, since strictId does;
// a caller that must carry on uses assetKeyOf. A missing reference or member leaves the key's
// default.
AssetKey componentAssetKey(const Value& data, std::string_view key) {
    AssetKey k;
    if (!has(data, key)) return k;
    const Value& ref = data[key];
    if (has(ref, "packageOrRemoteId")) k.packageOrRemoteId = strictId(ref["packageOrRemoteId"]);
    if (has(ref, "ingestionId")) k.ingestionId = strictId(ref["ingestionId"]);
    const Value& t = ref["targetId"];
    // Integer as is, real truncated, string read leniently: what asInt does.
    if (t.type == tinyjson::kInt || t.type == tinyjson::kReal || t.type == tinyjson::kString)
        k.targetId = uint32_t(t.asInt());
    return k;
}

// The non-throwing counterpart of componentAssetKey. Reading stops at the first faulty id: with a
// good package and a bad ingestionId the package is kept, but targetId stays at its default even
// if it is valid.
AssetKey assetKeyOf(const Value& ref) {
    AssetKey k;
    try {
        if (has(ref, "packageOrRemoteId")) k.packageOrRemoteId = strictId(ref["packageOrRemoteId"]);
        if (has(ref, "ingestionId")) k.ingestionId = strictId(ref["ingestionId"]);
        const Value& t = ref["targetId"];
        // The conversion to 32 bits keeps the low bits, so a real -1.5 is truncated to -1 and
        // stored as 4294967295.
        if (t.type == tinyjson::kString) k.targetId = uint32_t(t.asInt());
        else if (t.type == tinyjson::kReal) k.targetId = uint32_t(truncated(t.realValue));
        else if (t.type == tinyjson::kInt) k.targetId = uint32_t(truncated(double(t.intValue)));
    } catch (const std::exception&) {
        // The members read before the faulty one keep their values.
    }
    return k;
}

// Reads all three members through asInt instead of strictId, so ids written as JSON numbers are
// accepted here too.
AssetKey overrideTextureKey(const Value& ref) {
    AssetKey k;
    k.packageOrRemoteId = uint64_t(ref["packageOrRemoteId"].asInt());
    k.ingestionId = uint64_t(ref["ingestionId"].asInt());
    k.targetId = uint32_t(ref["targetId"].asInt());
    return k;
}

// Appends one path and text pair for each scalar, depth first; {"a":{"b":[1,true]}} gives "a.b[0]"
// = "1" and "a.b[1]" = "true". An empty object or array appends nothing.
void flattenHstfJson(const Value& value, const std::string& prefix,
                     std::vector<std::pair<std::string, std::string>>& out, int depth) {
    if (depth > kMaxFlattenDepth) return;
    if (value.type == tinyjson::kObject) {
        for (const auto& [key, member] : value.objectValue)
            flattenHstfJson(member, memberPath(prefix, key), out, depth + 1);
    } else if (value.type == tinyjson::kArray) {
        for (size_t i = 0; i < value.arrayValue.size(); ++i)
            flattenHstfJson(value.arrayValue[i], elementPath(prefix, i), out, depth + 1);
    } else {
        out.emplace_back(prefix, valueText(value));
    }
}

void captureHstfComponents(const Value& entity, DrawableEntity& drawable) {
    const Value& components = entity["components"];
    if (components.type != tinyjson::kArray) return;
    for (const Value& c : components.arrayValue) {
        if (!has(c, "data")) continue;
        const Value& d = c["data"];
        EnvComponent rec;
        if (d["class"].type == tinyjson::kString) rec.className = d["class"].strValue;
        const size_t sep = rec.className.rfind("::");
        // The part after the last "::", so "a::b::C" gives "C"; a name without that separator is
        // used whole.
        rec.shortName = sep == std::string::npos ? rec.className : rec.className.substr(sep + 2);
        if (has(d, "version")) {
            const int64_t v = d["version"].asInt();
            rec.version = int32_t(v);
        }
        if (has(d, "data")) {
            // The walk starts at the fields themselves, so paths carry no leading "data." and
            // depth begins at 1. A bare scalar is recorded under an empty path.
            const Value& fields = d["data"];
            if (fields.type == tinyjson::kObject) {
                for (const auto& [key, member] : fields.objectValue)
                    flattenHstfJson(member, key, rec.fields, 1);
            } else if (fields.type == tinyjson::kArray) {
                for (size_t i = 0; i < fields.arrayValue.size(); ++i)
                    flattenHstfJson(fields.arrayValue[i], elementPath("", i), rec.fields, 1);
            } else {
                rec.fields.emplace_back(std::string(), valueText(fields));
            }
        }
        // The variable only has to exist, whatever its value, for each captured component to be
        // listed on stderr.
        if (std::getenv("QMB_COMPDUMP"))
            std::fprintf(stderr, "[COMP] %-40s v%d  %zu fields  (entity '%s')\n",
                         rec.shortName.c_str(), rec.version, rec.fields.size(),
                         drawable.name.c_str());
        rec.fields.shrink_to_fit();  // kept with every mesh of the entity: no room to spare
        drawable.components.push_back(std::move(rec));
    }
    drawable.components.shrink_to_fit();
}

// Changes the entity in place. Without a "components" member the delta does nothing; an explicit
// null there marks the entity as removed; an array is merged component by component, matched by
// class.
void mergeHstfDelta(Value& entity, const Value& delta) {
    if (!has(delta, "components")) return;
    const Value& changes = delta["components"];
    if (changes.type == tinyjson::kNull) {
        Value mark;
        mark.type = tinyjson::kBool;
        mark.boolValue = true;
        // The entity is kept in its list and only flagged, so positions of other entities do not
        // shift; whoever walks the entities has to look for this member.
        entity.objectValue[kRemovedMark] = std::move(mark);
        return;
    }
    if (changes.type != tinyjson::kArray) return;
    Value& list = entity.objectValue["components"];
    if (list.type != tinyjson::kArray) {
        list = Value();
        list.type = tinyjson::kArray;
    }
    for (const Value& dc : changes.arrayValue) {
        if (!has(dc, "data") || !has(dc["data"], "class")) continue;
        const std::string& cls = dc["data"]["class"].strValue;
        // Looked up afresh for each delta component, because push_back below may move the list's
        // elements. Only the first component of the class is changed when the entity has several.
        Value* existing = nullptr;
        for (Value& ec : list.arrayValue) {
            if (!has(ec, "data")) continue;
            const Value& ecls = ec["data"]["class"];
            if (ecls.type == tinyjson::kString && ecls.strValue == cls) {
                existing = &ec;
                break;
            }
        }
        if (!existing) {
            // A class the entity lacks is added whole. It can then be matched by a later entry of
            // the same class in this delta.
            list.arrayValue.push_back(dc);
            continue;
        }
        const Value& dd = dc["data"]["data"];
        if (dd.type != tinyjson::kObject) continue;
        Value& target = existing->objectValue["data"].objectValue["data"];
        if (target.type != tinyjson::kObject) {
            target = Value();
            target.type = tinyjson::kObject;
        }
        // The merge is one level deep: a member is replaced whole, not combined. With
        // localPosition {x:1, y:2, z:3} and a delta of {x:5}, the result is {x:5}, without y and
        // z. Members the delta does not name stay.
        for (const auto& [key, v] : dd.objectValue) target.objectValue[key] = v;
    }
}

// Patches the tree itself, unlike viewHstf, which copies. Deltas with a matching key are applied
// in list order, so the later one wins where two set the same member.
void applyHstfDeltas(Value& document, const HstfDeltas& deltas) {
    if (deltas.empty() || !has(document, "entities")) return;
    Value& entities = document.objectValue.find("entities")->second;
    if (entities.type != tinyjson::kArray) return;
    for (Value& entity : entities.arrayValue) {
        if (!has(entity, "id")) continue;
        const std::string key = hstfGuid13(entity["id"].strValue);
        for (const auto& [k, delta] : deltas)
            if (k == key) mergeHstfDelta(entity, delta);
    }
}

namespace {

// Nesting of an element of the top object's "entities" array, as the whole parse reaches it.
constexpr int kElementDepth = 2;

// Stores pointers into `deltas`, which must therefore stay alive and unmoved as long as the view
// is used.
void deltasByKey(const HstfDeltas& deltas, HstfView& view) {
    view.deltasByKey.clear();
    for (const auto& [key, delta] : deltas) view.deltasByKey[key].push_back(&delta);
}

// Null when there is nothing to merge, which lets viewHstf avoid copying the entity.
const std::vector<const Value*>* deltasFor(const HstfView& view, const Value& entity) {
    if (view.deltasByKey.empty() || !has(entity, "id")) return nullptr;
    const auto found = view.deltasByKey.find(hstfGuid13(entity["id"].strValue));
    return found == view.deltasByKey.end() ? nullptr : &found->second;
}

}  // namespace

// Takes the bytes by value because a large document keeps them as its text. The tree form is used
// up to residentLimit bytes, or whenever the top value is not an object; otherwise entities are
// parsed once to find where they begin and are parsed again on demand, so that they are never all
// in memory as trees.
void readHstfDoc(std::vector<uint8_t> bytes, size_t residentLimit, HstfDoc& doc) {
    const char* const begin = reinterpret_cast<const char*>(bytes.data());
    const char* const end = begin + bytes.size();
    const char* at = tinyjson::skipSpace(begin, end);
    if (bytes.size() <= residentLimit || at >= end || *at != '{') {
        tinyjson::Parser p{at, end, 0};
        doc.tree = p.parseValue();
        return;
    }
    // The top object read as Parser::parseObject reads it, each element of "entities" parsed
    // and dropped; a later member of the same key replaces an earlier one, as there.
    tinyjson::Parser p{at, end, 1};
    p.cursor = tinyjson::skipSpace(at + 1, end);
    while (p.cursor < end) {
        if (*p.cursor == '}') break;
        const Value key = p.parseValue();
        p.cursor = tinyjson::skipSpace(p.cursor, end);
        if (p.cursor < end && *p.cursor == ':') ++p.cursor;
        const char* value = tinyjson::skipSpace(p.cursor, end);
        if (key.strValue == "entities" && value < end && *value == '[') {
            doc.entitiesArray = true;
            // A repeated "entities" key replaces the earlier one, so the offsets gathered so far
            // are dropped.
            doc.starts.clear();
            p.depth = kElementDepth;
            p.cursor = tinyjson::skipSpace(value + 1, end);
            while (p.cursor < end) {
                if (*p.cursor == ']') {
                    ++p.cursor;
                    break;
                }
                // Offsets count from the first byte of the buffer, leading space included. In
                // {"entities":[{"id":"a"},{"id":"b"}]} the two starts are 13 and 24.
                doc.starts.push_back(size_t(p.cursor - begin));
                p.parseValue();
                p.cursor = tinyjson::skipSpace(p.cursor, end);
                if (p.cursor < end && *p.cursor == ',') p.cursor = tinyjson::skipSpace(p.cursor + 1, end);
            }
            // Back to the nesting of the top object's members before the next key is read.
            p.depth = 1;
        } else if (key.strValue == "entities") {
            // A later "entities" that is not an array cancels an earlier array, and viewHstf then
            // returns false.
            p.parseValue();
            doc.entitiesArray = false;
            doc.starts.clear();
        } else if (key.strValue == "relationships") {
            // Kept as a tree, since parent links are needed as a whole and not entity by entity.
            doc.relationships = p.parseValue();
        } else {
            p.parseValue();
        }
        p.cursor = tinyjson::skipSpace(p.cursor, end);
        if (p.cursor < end && *p.cursor == ',') p.cursor = tinyjson::skipSpace(p.cursor + 1, end);
    }
    // The buffer is handed over only after parsing, as the cursor points into it. Offsets are
    // stored instead of pointers, so entity() can resolve them against doc.text.
    doc.text = std::move(bytes);
    doc.streamed = true;
}

// For a streamed document the result is `scratch` itself and holds only until the next call with
// the same scratch; callers must copy what they keep. Otherwise it refers to the document or to a
// patched copy and scratch is untouched. The index must be below size().
const Value& HstfView::entity(size_t i, Value& scratch) const {
    if (!stream) return *entities[i];
    const char* const begin = reinterpret_cast<const char*>(stream->text.data());
    tinyjson::Parser p{begin + stream->starts[i], begin + stream->text.size(), kElementDepth};
    scratch = p.parseValue();  // parsed once already when the document was read
    // Deltas are merged anew on each call, because the stored text is never changed.
    if (const auto* found = deltasFor(*this, scratch))
        for (const Value* delta : *found) mergeHstfDelta(scratch, *delta);
    return scratch;
}

const Value& HstfView::relationships() const {
    // Static so that the returned reference stays valid when the view has neither a stream nor a
    // document.
    static const Value kNone;
    if (stream) return stream->relationships;
    return document ? (*document)["relationships"] : kNone;
}

// Entities keep the document's order. Those without a delta are pointed to in place and the others
// are copied and patched, so the document stays unchanged. Returns false with no entities when the
// document has no "entities" array.
bool viewHstf(const Value& document, const HstfDeltas& deltas, HstfView& view) {
    view.document = &document;
    view.stream = nullptr;
    view.entities.clear();
    view.patched.clear();
    const Value& list = document["entities"];
    if (list.type != tinyjson::kArray) return false;
    view.entities.reserve(list.arrayValue.size());
    // Deltas by key, in list order: one lookup an entity however many deltas the chain holds.
    deltasByKey(deltas, view);
    for (const Value& entity : list.arrayValue) {
        const auto* found = deltasFor(view, entity);
        if (!found) {
            view.entities.push_back(&entity);
            continue;
        }
        Value& copy = view.patched.emplace_back(entity);
        for (const Value* delta : *found) mergeHstfDelta(copy, *delta);
        // This address is kept while `patched` goes on growing, so that container must be one
        // whose growth leaves its elements in place.
        view.entities.push_back(&copy);
    }
    return true;
}

// A streamed document leaves view.entities empty; its entities are reached only through entity(),
// which also merges the deltas.
bool viewHstf(const HstfDoc& document, const HstfDeltas& deltas, HstfView& view) {
    if (!document.streamed) return viewHstf(document.tree, deltas, view);
    view.document = nullptr;
    view.stream = &document;
    view.entities.clear();
    view.patched.clear();
    if (!document.entitiesArray) {
        view.stream = nullptr;
        return false;
    }
    deltasByKey(deltas, view);
    return true;
}

namespace {

// Maps each child (the link's source) to its parent (the destination). When a child has several
// such links, the last one wins.
void parentMap(const Value& links, HstfParentMap& parents) {
    if (links.type != tinyjson::kArray) return;
    for (const Value& r : links.arrayValue)
        if (r["relationshipType"].strValue == "RelationChildOf" &&
            r["relationshipType"].type == tinyjson::kString)
            parents[r["source"].strValue] = r["destination"].strValue;
}

}  // namespace

// Adds to the maps without clearing them. The entity map points into the document, and a repeated
// id keeps the last entity.
bool hstfEntityMaps(const Value& document, HstfEntityMap& entities, HstfParentMap& parents) {
    const Value& list = document["entities"];
    if (list.type != tinyjson::kArray) return false;
    for (const Value& e : list.arrayValue)
        if (has(e, "id")) entities[e["id"].strValue] = &e;
    parentMap(document["relationships"], parents);
    return true;
}

// Works on a view over a whole tree. A streamed view has no entity pointers and no document, so
// nothing is added for it; indexHstf serves both kinds.
void hstfEntityMaps(const HstfView& view, HstfEntityMap& entities, HstfParentMap& parents) {
    for (const Value* e : view.entities)
        if (has(*e, "id")) entities[(*e)["id"].strValue] = e;
    if (view.document) parentMap((*view.document)["relationships"], parents);
}

void indexHstf(const HstfView& view, HstfIndex& index) {
    index = HstfIndex();
    // One scratch value serves all the entities, so everything the index keeps is copied out of it
    // before the next round.
    Value scratch;
    const size_t n = view.size();
    index.byId.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const Value& e = view.entity(i, scratch);
        // Recorded before the id test, so an entity with a type but no id still has its position
        // listed.
        if (has(e, "type")) index.placing.push_back(i);
        if (!has(e, "id")) continue;
        HstfIndex::Entry& entry = index.byId.emplace_back();
        entry.id = e["id"].strValue;
        entry.at = i;
        entry.label = has(e, "name") ? e["name"].strValue : entry.id;
        entry.local = parseHstfEntityTransform(e);
        const Value& components = e["components"];
        for (const Value& c : components.arrayValue)
            entry.world = entry.world || hstfWorldClass(classOf(c));
    }
    // Byte order of ids; of a repeated id only the last in the view stays.
    std::stable_sort(
        index.byId.begin(), index.byId.end(),
        [](const HstfIndex::Entry& a, const HstfIndex::Entry& b) { return a.id < b.id; });
    size_t kept = 0;
    for (size_t i = 0; i < index.byId.size(); ++i) {
        // Skips an entry when the next has the same id. Sorted ids a, a, b at view positions 0, 3,
        // 1 leave a at 3 and b at 1.
        if (i + 1 < index.byId.size() && index.byId[i + 1].id == index.byId[i].id) continue;
        // The test avoids moving an entry onto itself.
        if (kept != i) index.byId[kept] = std::move(index.byId[i]);
        ++kept;
    }
    index.byId.resize(kept);
    parentMap(view.relationships(), index.parents);
}

const HstfIndex::Entry* HstfIndex::find(std::string_view id) const {
    const auto it = std::lower_bound(byId.begin(), byId.end(), id,
                                     [](const Entry& e, std::string_view k) { return e.id < k; });
    return it != byId.end() && it->id == id ? &*it : nullptr;
}

// With this constructor, local transforms are parsed from the entity values as they are looked up;
// with the index they are ready made.
HstfEntityWorldMatrix::HstfEntityWorldMatrix(const HstfEntityMap& e, const HstfParentMap& p,
                                             const float parent[16])
    : entities(&e), parents(p) {
    for (int i = 0; i < 16; ++i) placement[i] = parent[i];
}

HstfEntityWorldMatrix::HstfEntityWorldMatrix(const HstfIndex& i, const float parent[16])
    : index(&i), parents(i.parents) {
    for (int k = 0; k < 16; ++k) placement[k] = parent[k];
}

// Returns the matrix of the entity under the placement, computing it once. `depth` limits how many
// ancestors are followed, which also ends the recursion when parent links form a cycle. The first
// matrix stored for an id is reused whatever depth a later call passes.
const float* HstfEntityWorldMatrix::operator()(const std::string& id, int depth) {
    if (const auto m = memo.find(id); m != memo.end()) return m->second.data();
    // The local transform of a known id; an unknown one has none.
    const auto known = [&](const std::string& key, Transform* local) {
        if (index) {
            const HstfIndex::Entry* e = index->find(key);
            if (e && local) *local = e->local;
            return e != nullptr;
        }
        const auto e = entities->find(key);
        if (e != entities->end() && local) *local = parseHstfEntityTransform(*e->second);
        return e != entities->end();
    };
    Transform t;
    // The result is not checked: an unknown id simply keeps the default Transform.
    known(id, &t);
    float local[16];
    hstfTransformMatrix(t, local);
    const float* parent = placement.data();
    if (depth > 0) {
        const auto p = parents.find(id);
        // A parent that is not a known entity is ignored and the entity sits directly under the
        // placement, as it also does once the depth is used up.
        if (p != parents.end() && known(p->second, nullptr)) parent = (*this)(p->second, depth - 1);
    }
    std::array<float, 16> world;
    mat4mul4(parent, local, world.data());
    // An entry made for the same id meanwhile stays.
    return memo.emplace(id, world).first->second.data();
}

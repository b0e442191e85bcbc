#!/usr/bin/env python3
"""Writes the sample environment of scripts/run.sh: a furnished room as a glTF model.

    scripts/sample_room.py OUTDIR

OUTDIR receives room.gltf, room.bin and its two base colour textures (wood.png, plaster.png).
The room is 6 x 5 x 3 m, floor at y = 0, y up, metres; the origin (the spawn of a model
without spawn points, looking along -z) lies 1.1 m in front of the front wall, so the first
view takes in the room: four walls with a doorway, a ceiling light panel, a table, two
chairs, a sofa and shelves of books. The runtime draws models unlit (base colour times the
material's colour), so the light of the ceiling panel is baked into the materials: every face
gets a material whose colour is its tint times the light its direction receives, and soft dark
quads under the furniture stand for its shadows. Standard library only; the same script always
writes the same bytes, and a file whose bytes did not change is left alone (so its time stamp
says "unchanged").
"""

import json
import math
import os
import random
import struct
import sys
import zlib

ROOM_X, ROOM_Z, ROOM_H = 3.0, 2.5, 3.0  # half width, half depth, height (m)
ROOM_CENTRE_Z = -1.4  # the room's middle along z; the spawn is at the origin (m)
WALL = 0.1  # wall thickness (m)
DOOR_Z = (0.6, 1.5)  # doorway in the left wall (x = -ROOM_X), along z (m)
DOOR_H = 2.1
LIGHT_Y = 2.93  # underside of the ceiling panel (m)
LIGHT_HALF = (0.6, 0.3)  # half size of the panel along x and z (m)

# Light a face receives, by the direction it faces (linear; the panel itself is 1). The panel
# hangs above the middle of the room, so up-facing faces get most, the ceiling least.
FACE_LIGHT = {"Y": 0.92, "y": 0.36, "x": 0.62, "X": 0.7, "z": 0.58, "Z": 0.76}
WARM = (1.0, 0.96, 0.9)  # the panel's colour
SHADOW_ALPHA = 0.45  # darkness of the soft shadow under a piece of furniture
SHADOW_RINGS = 3  # each shadow is this many nested quads, lighter outwards

TEXTURE_SIDE = 256
WOOD_METRES = 1.0  # one wood texture repeat (m)
PLASTER_METRES = 0.8
WOOD, PLASTER, PLAIN = "wood.png", "plaster.png", None  # base colour textures; None: white

FLOAT = 5126
UINT32 = 5125
ARRAY_BUFFER, ELEMENT_BUFFER = 34962, 34963


class Part:
    """The triangles of one object in one material."""

    def __init__(self):
        self.pos, self.uv, self.idx = [], [], []


class Scene:
    def __init__(self):
        self.objects = []  # (name, {material key: Part})

    def obj(self, name):
        parts = {}
        self.objects.append((name, parts))
        return parts


def material_key(texture, tint, face, alpha=1.0, emissive=False):
    light = 1.0 if emissive else FACE_LIGHT[face]
    rgb = tuple(round(min(1.0, tint[k] * light * (1.0 if emissive else WARM[k])), 3) for k in range(3))
    return (texture or "", rgb, alpha)


def quad(p, origin, du, dv, normal):
    """A quad from `origin` spanning du and dv (counter-clockwise seen against `normal`), with
    UVs from the world coordinates across the face (metres)."""
    axis = max(range(3), key=lambda a: abs(normal[a]))
    ua, va = {0: (2, 1), 1: (0, 2), 2: (0, 1)}[axis]
    base = len(p.pos)
    for s, t in ((0, 0), (1, 0), (1, 1), (0, 1)):
        q = tuple(origin[k] + du[k] * s + dv[k] * t for k in range(3))
        p.pos.append((q[0], q[1], q[2] + ROOM_CENTRE_Z))
        p.uv.append((q[ua], -q[va]))
    p.idx += [base, base + 1, base + 2, base, base + 2, base + 3]


def box(parts, texture, lo, hi, tint=(1, 1, 1), faces="xXyYzZ", emissive=False):
    """An axis-aligned box with outward faces; `faces` picks them (x: the -x side, X: the +x
    side, and so on), each in the material of its light."""
    x0, y0, z0 = lo
    x1, y1, z1 = hi
    dx, dy, dz = x1 - x0, y1 - y0, z1 - z0
    sides = {
        "x": ((x0, y0, z0), (0, 0, dz), (0, dy, 0), (-1, 0, 0)),
        "X": ((x1, y0, z1), (0, 0, -dz), (0, dy, 0), (1, 0, 0)),
        "y": ((x0, y0, z0), (dx, 0, 0), (0, 0, dz), (0, -1, 0)),
        "Y": ((x0, y1, z1), (dx, 0, 0), (0, 0, -dz), (0, 1, 0)),
        "z": ((x1, y0, z0), (-dx, 0, 0), (0, dy, 0), (0, 0, -1)),
        "Z": ((x0, y0, z1), (dx, 0, 0), (0, dy, 0), (0, 0, 1)),
    }
    for f in faces:
        o, du, dv, n = sides[f]
        quad(parts.setdefault(material_key(texture, tint, f, emissive=emissive), Part()), o, du, dv, n)


def shadow(s, name, x0, x1, z0, z1, spread):
    """Soft contact shadow on the floor: nested dark quads, each a little lighter and larger."""
    parts = s.obj(name + "_shadow")
    for ring in range(SHADOW_RINGS):
        grow = spread * ring / max(1, SHADOW_RINGS - 1)
        y = 0.002 + 0.001 * ring
        key = ("", (0.0, 0.0, 0.0), round(SHADOW_ALPHA / SHADOW_RINGS * (1.2 if ring == 0 else 1.0), 3))
        quad(parts.setdefault(key, Part()), (x0 - grow, y, z1 + grow), (x1 - x0 + 2 * grow, 0, 0),
             (0, 0, -(z1 - z0 + 2 * grow)), (0, 1, 0))


def legs(parts, texture, x0, x1, z0, z1, height, side, tint):
    for x in (x0, x1 - side):
        for z in (z0, z1 - side):
            box(parts, texture, (x, 0, z), (x + side, height, z + side), tint, "xXzZ")


def build():
    s = Scene()
    rx, rz, h, w = ROOM_X, ROOM_Z, ROOM_H, WALL
    walls = (0.95, 0.91, 0.84)

    floor = s.obj("floor")
    box(floor, WOOD, (-rx, -0.05, -rz), (rx, 0, rz), faces="Y")
    # The floor of the doorway and a landing beyond it.
    box(floor, WOOD, (-rx - 1.0, -0.05, DOOR_Z[0]), (-rx, 0, DOOR_Z[1]), faces="Y")

    ceiling = s.obj("ceiling")
    box(ceiling, PLASTER, (-rx, h, -rz), (rx, h + 0.05, rz), (1, 1, 1), "y")

    wall = s.obj("walls")
    box(wall, PLASTER, (-rx, 0, -rz - w), (rx, h, -rz), walls, "Z")  # back
    box(wall, PLASTER, (-rx, 0, rz), (rx, h, rz + w), walls, "z")  # front
    box(wall, PLASTER, (rx, 0, -rz), (rx + w, h, rz), walls, "x")  # right
    # The left wall around its doorway, with the doorway's reveals.
    box(wall, PLASTER, (-rx - w, 0, -rz), (-rx, h, DOOR_Z[0]), walls, "XZ")
    box(wall, PLASTER, (-rx - w, 0, DOOR_Z[1]), (-rx, h, rz), walls, "Xz")
    box(wall, PLASTER, (-rx - w, DOOR_H, DOOR_Z[0]), (-rx, h, DOOR_Z[1]), walls, "Xy")
    skirting = s.obj("skirting")
    dark = (0.42, 0.3, 0.22)
    box(skirting, WOOD, (-rx, 0, -rz), (rx, 0.08, -rz + 0.015), dark, "YZ")
    box(skirting, WOOD, (rx - 0.015, 0, -rz), (rx, 0.08, rz), dark, "Yx")
    box(skirting, WOOD, (-rx, 0, rz - 0.015), (rx, 0.08, rz), dark, "Yz")

    panel = s.obj("ceiling_light")
    lx, lz = LIGHT_HALF
    box(panel, PLAIN, (-lx - 0.03, LIGHT_Y + 0.005, -lz - 0.03), (lx + 0.03, h, lz + 0.03), (0.75, 0.75, 0.75),
        "xXzZy")
    box(panel, PLAIN, (-lx, LIGHT_Y, -lz), (lx, LIGHT_Y + 0.004, lz), (1, 0.98, 0.94), "y", emissive=True)

    # The sofa against the back wall, facing the room.
    sofa = s.obj("sofa")
    fabric = (0.3, 0.42, 0.66)
    sx0, sx1, sz0, sz1 = -1.7, 0.5, -rz + 0.05, -rz + 0.95
    shadow(s, "sofa", sx0, sx1, sz0, sz1, 0.12)
    box(sofa, PLASTER, (sx0, 0.1, sz0), (sx1, 0.4, sz1), fabric)
    box(sofa, PLASTER, (sx0, 0.4, sz0), (sx1, 0.88, sz0 + 0.24), fabric)
    box(sofa, PLASTER, (sx0, 0.4, sz0), (sx0 + 0.2, 0.64, sz1), fabric)
    box(sofa, PLASTER, (sx1 - 0.2, 0.4, sz0), (sx1, 0.64, sz1), fabric)
    cushion = (0.38, 0.5, 0.76)
    mid = (sx0 + sx1) / 2
    box(sofa, PLASTER, (sx0 + 0.21, 0.4, sz0 + 0.25), (mid - 0.01, 0.5, sz1 - 0.02), cushion)
    box(sofa, PLASTER, (mid + 0.01, 0.4, sz0 + 0.25), (sx1 - 0.21, 0.5, sz1 - 0.02), cushion)
    legs(sofa, WOOD, sx0 + 0.05, sx1 - 0.05, sz0 + 0.05, sz1 - 0.05, 0.1, 0.06, dark)

    # The table with its two chairs, on the right.
    table = s.obj("table")
    tx0, tx1, tz0, tz1 = 1.3, 2.3, -1.85, -1.05
    shadow(s, "table", tx0 + 0.05, tx1 - 0.05, tz0 + 0.05, tz1 - 0.05, 0.2)
    box(table, WOOD, (tx0, 0.72, tz0), (tx1, 0.76, tz1))
    legs(table, WOOD, tx0 + 0.05, tx1 - 0.05, tz0 + 0.05, tz1 - 0.05, 0.72, 0.05, (0.8, 0.7, 0.6))
    tzc = (tz0 + tz1) / 2
    paint = (0.62, 0.22, 0.16)
    for n, (cx, back) in enumerate(((tx0 - 0.28, -1), (tx1 + 0.28, 1)), start=1):
        chair = s.obj("chair_%d" % n)
        x0, x1, z0, z1 = cx - 0.22, cx + 0.22, tzc - 0.22, tzc + 0.22
        shadow(s, "chair_%d" % n, x0, x1, z0, z1, 0.08)
        box(chair, WOOD, (x0, 0.43, z0), (x1, 0.47, z1), paint)
        legs(chair, WOOD, x0, x1, z0, z1, 0.43, 0.04, paint)
        bx0 = x0 if back < 0 else x1 - 0.04
        box(chair, WOOD, (bx0, 0.47, z0), (bx0 + 0.04, 0.95, z1), paint)

    # Shelves of books against the left wall.
    shelves = s.obj("shelves")
    hx0, hx1, hz0, hz1, top = -rx, -rx + 0.36, -rz + 0.3, -rz + 1.5, 1.9
    oak = (1.0, 0.9, 0.75)
    box(shelves, WOOD, (hx0, 0, hz0), (hx1, top, hz0 + 0.025), oak, "XzZY")
    box(shelves, WOOD, (hx0, 0, hz1 - 0.025), (hx1, top, hz1), oak, "XzZY")
    box(shelves, WOOD, (hx0, 0.05, hz0 + 0.025), (hx0 + 0.01, top, hz1 - 0.025), (0.7, 0.6, 0.5), "X")
    boards = [0.05, 0.5, 0.95, 1.4, top - 0.03]
    for y in boards:
        box(shelves, WOOD, (hx0, y, hz0 + 0.025), (hx1, y + 0.03, hz1 - 0.025), oak, "XyY")
    books = s.obj("books")
    rng = random.Random(7)
    palette = [(0.62, 0.12, 0.1), (0.12, 0.26, 0.55), (0.85, 0.65, 0.2), (0.14, 0.42, 0.24),
               (0.85, 0.82, 0.72), (0.36, 0.18, 0.42)]
    for y in boards[:-1]:
        z = hz0 + 0.04
        while True:
            thick = rng.uniform(0.025, 0.06)
            if z + thick > hz1 - 0.04:
                break
            if rng.random() < 0.12:  # a gap in the row
                z += rng.uniform(0.05, 0.12)
                continue
            tall = rng.uniform(0.22, 0.36)
            depth = rng.uniform(0.2, 0.27)
            box(books, PLAIN, (hx0 + 0.04, y + 0.03, z), (hx0 + 0.04 + depth, y + 0.03 + tall, z + thick),
                rng.choice(palette), "XYzZ")
            z += thick + 0.003
    return s


def noise_grid(rng, w, h):
    return [[rng.random() for _ in range(w)] for _ in range(h)]


def smooth(grid, u, v):
    """Bilinear value noise, wrapping, at (u, v) in grid cells."""
    h, w = len(grid), len(grid[0])
    x0, y0 = int(math.floor(u)), int(math.floor(v))
    fx, fy = u - x0, v - y0
    a, b = grid[y0 % h][x0 % w], grid[y0 % h][(x0 + 1) % w]
    c, d = grid[(y0 + 1) % h][x0 % w], grid[(y0 + 1) % h][(x0 + 1) % w]
    return (a * (1 - fx) + b * fx) * (1 - fy) + (c * (1 - fx) + d * fx) * fy


def wood_texture(side):
    """Planks along u: eight a repeat, each with its own shade, grain and one joint."""
    rng = random.Random(3)
    coarse, fine = noise_grid(rng, 8, 64), noise_grid(rng, 64, 128)
    planks = 8
    ph = side // planks
    shade = [rng.uniform(0.85, 1.1) for _ in range(planks)]
    joint = [rng.randrange(side) for _ in range(planks)]
    rows = []
    for y in range(side):
        k = y // ph
        row = bytearray()
        for x in range(side):
            grain = smooth(coarse, x / side * 8, y / side * 64) * 6 + y * 0.9
            ring = 0.5 + 0.5 * math.sin(grain)
            f = shade[k] * (0.82 + 0.12 * ring + 0.08 * smooth(fine, x / 4, y / 2))
            if y % ph == 0 or (x - joint[k]) % side < 1:
                f *= 0.55  # the gaps between planks
            row += bytes((min(255, int(172 * f)), min(255, int(120 * f)), min(255, int(78 * f))))
        rows.append(bytes(row))
    return rows


def plaster_texture(side):
    rng = random.Random(5)
    grid, fine = noise_grid(rng, 16, 16), noise_grid(rng, 64, 64)
    rows = []
    for y in range(side):
        row = bytearray()
        for x in range(side):
            f = 0.9 + 0.06 * smooth(grid, x / side * 16, y / side * 16) + 0.04 * smooth(fine, x / 4, y / 4)
            v = min(255, int(250 * f))
            row += bytes((v, v, v))
        rows.append(bytes(row))
    return rows


def png(rows, width):
    """An 8-bit RGB PNG of the given rows (each width x 3 bytes)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\x00" + r for r in rows)
    header = struct.pack(">IIBBBBB", width, len(rows), 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def gltf(s):
    """The glTF document and its one buffer: a node per object, a primitive per material."""
    blob = bytearray()
    views, accessors, meshes, nodes = [], [], [], []
    keys = sorted({k for _, parts in s.objects for k in parts})
    textures = sorted({k[0] for k in keys if k[0]})

    def add(data, target, comps, count, kind, lo=None, hi=None):
        while len(blob) % 4:
            blob.append(0)
        views.append({"buffer": 0, "byteOffset": len(blob), "byteLength": len(data), "target": target})
        blob.extend(data)
        a = {"bufferView": len(views) - 1, "componentType": comps, "count": count, "type": kind}
        if lo is not None:
            a["min"], a["max"] = lo, hi
        accessors.append(a)
        return len(accessors) - 1

    def f32(v):
        return struct.unpack("<f", struct.pack("<f", v))[0]

    for name, parts in s.objects:
        prims = []
        for key in sorted(parts):
            p = parts[key]
            n = len(p.pos)
            pos = [f32(c) for q in p.pos for c in q]
            lo = [min(pos[k::3]) for k in range(3)]
            hi = [max(pos[k::3]) for k in range(3)]
            scale = WOOD_METRES if key[0] == WOOD else PLASTER_METRES
            uv = [c / scale for t in p.uv for c in t]
            attrs = {
                "POSITION": add(struct.pack("<%df" % len(pos), *pos), ARRAY_BUFFER, FLOAT, n, "VEC3", lo, hi),
                "TEXCOORD_0": add(struct.pack("<%df" % len(uv), *uv), ARRAY_BUFFER, FLOAT, n, "VEC2"),
            }
            idx = add(struct.pack("<%dI" % len(p.idx), *p.idx), ELEMENT_BUFFER, UINT32, len(p.idx), "SCALAR")
            prims.append({"attributes": attrs, "indices": idx, "material": keys.index(key)})
        meshes.append({"name": name, "primitives": prims})
        nodes.append({"name": name, "mesh": len(meshes) - 1})

    materials = []
    for texture, rgb, alpha in keys:
        pbr = {"baseColorFactor": [rgb[0], rgb[1], rgb[2], alpha], "metallicFactor": 0, "roughnessFactor": 0.9}
        if texture:
            pbr["baseColorTexture"] = {"index": textures.index(texture)}
        m = {"name": "%s %.2f %.2f %.2f" % (texture or "plain", rgb[0], rgb[1], rgb[2]), "pbrMetallicRoughness": pbr}
        if alpha < 1:
            m["alphaMode"] = "BLEND"
        materials.append(m)
    doc = {
        "asset": {"version": "2.0", "generator": "orvel scripts/sample_room.py"},
        "scene": 0,
        "scenes": [{"name": "room", "nodes": list(range(len(nodes)))}],
        "nodes": nodes,
        "meshes": meshes,
        "materials": materials,
        "textures": [{"source": i, "sampler": 0} for i in range(len(textures))],
        "images": [{"uri": t} for t in textures],
        "samplers": [{"magFilter": 9729, "minFilter": 9987, "wrapS": 10497, "wrapT": 10497}],
        "buffers": [{"uri": "room.bin", "byteLength": len(blob)}],
        "bufferViews": views,
        "accessors": accessors,
    }
    return json.dumps(doc, indent=1).encode() + b"\n", bytes(blob)


def write_if_changed(path, data):
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return False
    except OSError:
        pass
    tmp = path + ".part"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)
    return True


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: sample_room.py OUTDIR\n")
        return 2
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    scene = build()
    doc, blob = gltf(scene)
    files = {
        WOOD: png(wood_texture(TEXTURE_SIDE), TEXTURE_SIDE),
        PLASTER: png(plaster_texture(TEXTURE_SIDE // 2), TEXTURE_SIDE // 2),
        "room.bin": blob,
        "room.gltf": doc,
    }
    changed = [name for name, data in files.items() if write_if_changed(os.path.join(out, name), data)]
    verts = sum(len(p.pos) for _, parts in scene.objects for p in parts.values())
    print("sample room: %d objects, %d vertices in %s%s" % (
        len(scene.objects), verts, os.path.join(out, "room.gltf"), "" if changed else " (unchanged)"))
    return 0


if __name__ == "__main__":
    sys.exit(main())

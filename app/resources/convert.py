#!/usr/bin/env python3
"""Conversion steps for convert.sh: icons, flags, the font licence, the ICO."""
import math
import re
import struct
import sys
from pathlib import Path

# Our name -> lucide-static icon it is drawn from.
LINE_ICONS = {
    "globe": "house",
    "user-round": "user-round",
    "settings-2": "settings",
    "external-link": "external-link",
    "eye": "eye",
    "eye-off": "eye-off",
    "search": "search",
    "refresh-cw": "refresh-cw",
    "power": "power",
    "log-out": "log-out",
    "sun": "sun",
    "moon": "moon",
    "shield": "shield",
    "chevron-right": "chevron-right",
}
# Icons drawn as solid shapes: every child element is also filled.
FILLED = {"globe", "user-round", "settings-2"}
THIN = {"sun", "moon"}
DROPDOWN_ARROWS = {"dropdown-arrow": "#9aacae", "dropdown-arrow-light": "#65747a"}
FLAG_CODES = "au ca ch de fi fr gb jp nl pl ru se sg tr ua us".split()


def split_svg(text):
    """Returns (leading comment, svg start tag, children text)."""
    match = re.match(r"(\s*<!--.*?-->\s*)?(<svg.*?>)(.*)</svg>\s*$", text, re.S)
    if not match:
        raise SystemExit("not an svg file")
    return (match.group(1) or "").strip(), match.group(2), match.group(3)


def set_attribute(tag, name, value):
    if re.search(rf'\s{name}="[^"]*"', tag):
        return re.sub(rf'(\s{name}=)"[^"]*"', rf'\g<1>"{value}"', tag)
    return tag.replace("<svg", f'<svg {name}="{value}"', 1)


def circle_as_path(cx, cy, r):
    return (f"M{cx + r} {cy}a{r} {r} 0 1 1 {-2 * r} 0a{r} {r} 0 1 1 {2 * r} 0z")


def solid_children(name, children):
    """Turns outline drawings into filled shapes; holes stay open (even-odd)."""
    if name == "globe":
        # House body with the door cut out.
        paths = re.findall(r'd="([^"]+)"', children)
        door, body = paths[0], paths[1]
        return f'\n  <path fill="currentColor" fill-rule="evenodd" d="{body}{door}z" />\n'
    if name == "settings-2":
        gear = re.findall(r'd="([^"]+)"', children)[0]
        hole = circle_as_path(12, 12, 3)
        return f'\n  <path fill="currentColor" fill-rule="evenodd" d="{gear}z{hole}" />\n'
    return children.replace(" />", ' fill="currentColor" />')


def convert_icons(source_dir, target_dir):
    source_dir, target_dir = Path(source_dir), Path(target_dir)
    for name, source in LINE_ICONS.items():
        comment, tag, children = split_svg((source_dir / f"{source}.svg").read_text())
        tag = re.sub(r'\s+class="[^"]*"', "", tag)
        if name in FILLED:
            children = solid_children(name, children)
        if name in THIN:
            tag = set_attribute(tag, "stroke-width", "1.6")
        write_svg(target_dir / f"{name}.svg", comment, tag, children)
    comment, tag, children = split_svg((source_dir / "chevron-down.svg").read_text())
    tag = re.sub(r'\s+class="[^"]*"', "", tag)
    tag = set_attribute(set_attribute(tag, "width", "16"), "height", "16")
    for name, colour in DROPDOWN_ARROWS.items():
        write_svg(target_dir / f"{name}.svg", comment, set_attribute(tag, "stroke", colour), children)


def write_svg(path, comment, tag, children):
    tag = re.sub(r"\s*\n\s*", " ", tag).replace(" >", ">")
    lines = ([comment] if comment else []) + [tag + children.rstrip() + "\n</svg>"]
    path.write_text("\n".join(lines) + "\n")


def path_vertices(d):
    """Vertices of a path made of M/m, L/l, H/h, V/v and Z/z commands."""
    tokens = re.findall(r"[MmLlHhVvZz]|-?\d*\.?\d+", d)
    x = y = 0.0
    command = None
    vertices = []
    i = 0
    while i < len(tokens):
        token = tokens[i]
        if token.isalpha():
            command = token
            i += 1
            continue
        if command in "Mm":
            dx, dy = float(tokens[i]), float(tokens[i + 1])
            x, y = (x + dx, y + dy) if command == "m" else (dx, dy)
            i += 2
            command = "l" if command == "m" else "L"
        elif command in "Ll":
            dx, dy = float(tokens[i]), float(tokens[i + 1])
            x, y = (x + dx, y + dy) if command == "l" else (dx, dy)
            i += 2
        elif command in "Hh":
            x = x + float(token) if command == "h" else float(token)
            i += 1
        elif command in "Vv":
            y = y + float(token) if command == "v" else float(token)
            i += 1
        else:
            raise SystemExit(f"unsupported path command {command}")
        vertices.append((x, y))
    return vertices


def expand_us_markers(text):
    """Qt SVG has no markers: draws the stars of marker-mid as plain paths."""
    star = re.search(r'<marker id="us-a"[^>]*>\s*<path fill="#fff" d="([^"]+)"/>\s*</marker>', text)
    route = re.search(r'<path fill="none" marker-mid="url\(#us-a\)" d="([^"]+)"/>', text)
    if not star or not route or star.group(1) != "m14 0 9 27L0 10h28L5 27z":
        raise SystemExit("us.svg changed: check the marker expansion")
    # marker-mid sits on every vertex but the first and the last (the close).
    vertices = path_vertices(route.group(1))
    mids = vertices[1:] if route.group(1).rstrip().endswith("z") else vertices[1:-1]
    stars = "".join(f"M{x + 14:g} {y:g}l9 27L{x:g} {y + 10:g}h28L{x + 5:g} {y + 27:g}z" for x, y in mids)
    text = text.replace(star.group(0), "")
    return text.replace(route.group(0), f'<path fill="#fff" d="{stars}"/>')


def flatten_jp(text):
    """Replaces the clipped and shifted group by the same picture in the box."""
    circle = re.search(r'<circle cx="([\d.]+)" cy="([\d.]+)" r="([\d.]+)" fill="(#[0-9a-f]+)" '
                       r'transform="translate\(([-\d.]+) ([-\d.]+)\)scale\(([\d.]+)\)"/>', text)
    group = re.search(r'transform="translate\((\d+) (-?\d+)\)"', text)
    if not circle or not group:
        raise SystemExit("jp.svg changed: check the flattening")
    cx, cy, r, colour, tx, ty, s = circle.groups()
    gx, gy = float(group.group(1)), float(group.group(2))
    x = float(cx) * float(s) + float(tx) + gx
    y = float(cy) * float(s) + float(ty) + gy
    radius = float(r) * float(s)
    return ('<svg xmlns="http://www.w3.org/2000/svg" id="flag-icons-jp" viewBox="0 0 640 480">\n'
            '  <path fill="#fff" d="M0 0h640v480H0z"/>\n'
            f'  <circle cx="{x:.1f}" cy="{y:.1f}" r="{radius:.1f}" fill="{colour}"/>\n'
            '</svg>\n')


def drop_clip(text):
    text = re.sub(r"\s*<defs>\s*<clipPath.*?</clipPath>\s*</defs>", "", text, flags=re.S)
    return re.sub(r'\s+clip-path="[^"]*"', "", text)


def replace_once(text, old, new):
    if text.count(old) != 1:
        raise SystemExit(f"expected one {old!r}")
    return text.replace(old, new)


# Qt SVG ignores clip paths: shapes reaching past the 640 x 480 box are cut
# back to it by hand so that every flag paints inside its box.
FLAG_FIXES = {
    "ca": lambda t: replace_once(t, "M-19.7 0h169.8v480H-19.7zm509.5 0h169.8v480H489.9z",
                                 "M0 0h150.1v480H0zM489.8 0H640v480H489.8z"),
    "jp": flatten_jp,
    "sg": lambda t: replace_once(replace_once(drop_clip(t), "M-20 0h720v480H-20z", "M0 0h640v480H0z"),
                                 "M-20 0h720v240H-20z", "M0 0h640v240H0z"),
    "us": expand_us_markers,
}


def convert_flags(source_dir, target_dir):
    for code in FLAG_CODES:
        text = (Path(source_dir) / f"{code}.svg").read_text()
        if code in FLAG_FIXES:
            text = FLAG_FIXES[code](text)
        if 'viewBox="0 0 640 480"' not in text or "clip-path" in text:
            raise SystemExit(f"{code}.svg: unexpected view box or clip path")
        (Path(target_dir) / f"{code}.svg").write_text(text)


def extract_ofl(copyright_file, target):
    lines = Path(copyright_file).read_text().splitlines()
    start = lines.index("License: OFL-1.1") + 1
    body = []
    for line in lines[start:]:
        if not line.startswith(" "):
            break
        body.append("" if line.strip() == "." else line[1:])
    header = ["Copyright 2016-2022 The Inter Project Authors", "",
              "This Font Software is licensed under the SIL Open Font License, Version 1.1.", ""]
    Path(target).write_text("\n".join(header + body) + "\n")


def write_ico(target, pngs):
    """ICO file whose entries are PNG images (one per size)."""
    images = [Path(p).read_bytes() for p in pngs]
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries = b""
    for data in images:
        width, height = struct.unpack(">II", data[16:24])
        entries += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    Path(target).write_bytes(header + entries + b"".join(images))


def main():
    step, args = sys.argv[1], sys.argv[2:]
    {"icons": convert_icons, "flags": convert_flags, "ofl": extract_ofl,
     "ico": lambda target, *pngs: write_ico(target, pngs)}[step](*args)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Tests of tools/hmem-heapmap, run by the test suite:

    test_heapmap.py DESCRIPTION.jsonl     (a description the library wrote)

The picture of a description is well formed (xmllint), renders (rsvg-convert
to PNG), and holds one row per zone and one segment per block; a malformed
or truncated description gets a message, a non-zero exit and no picture.
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hmem-heapmap")
SVG = "{http://www.w3.org/2000/svg}"
DESCRIPTION = None  # the library's, from the command line


def small_description():
    """Two heap zones and the global zone: locked, purgeable, resource and
    plain blocks, an empty handle and a handle without a site."""
    zones = [
        {"zone": 11, "kind": "heap", "nominal": 261120, "budgetLeft": 260000, "debt": 0,
         "blockBytes": 0, "blocks": 0, "handles": 0, "locked": 0, "purgeable": 0, "resources": 0,
         "largestFree": None},
        {"zone": 12, "kind": "heap", "nominal": 261120, "budgetLeft": 200000, "debt": 0,
         "blockBytes": 0, "blocks": 0, "handles": 0, "locked": 0, "purgeable": 0, "resources": 0,
         "largestFree": 1000},
        {"zone": 0, "kind": "global", "nominal": 0, "budgetLeft": 0, "debt": 0,
         "blockBytes": 0, "blocks": 0, "handles": 0, "locked": 0, "purgeable": 0, "resources": 0,
         "largestFree": None},
    ]
    specs = [(11, 100, "locked"), (11, 5000, "purgeable"), (11, 300, None), (12, 8192, "resource"),
             (12, 16, None), (0, 20000, "locked"), (0, 0, None)]
    handles = []
    for i, (zone, size, flag) in enumerate(specs):
        h = {"handle": f"0x{0x1000 + 48 * i:x}", "zone": zone, "size": size, "stored": size,
             "empty": size == 0, "locked": flag == "locked", "purgeable": flag == "purgeable",
             "resource": flag == "resource", "sequence": i + 1,
             "created": f"/usr/bin/host+0x{0x400 + i:x}" if i != 2 else None, "resized": None}
        handles.append(h)
        z = next(z for z in zones if z["zone"] == zone)
        z["handles"] += 1
        if size:
            z["blocks"] += 1
            z["blockBytes"] += size
    header = {"hmem": "heap description", "format": 1, "pointerBits": 64, "modes": 16,
              "inHeapLimit": 8192, "zoneNominal": 261120, "quarantined": 0}
    lines = [header]
    for z in zones:
        lines.append(z)
        lines.extend(h for h in handles if h["zone"] == z["zone"])
    blocks = [h for h in handles if h["stored"]]
    lines.append({"end": "heap description", "zones": len(zones), "handles": len(handles),
                  "blocks": len(blocks), "blockBytes": sum(h["stored"] for h in blocks)})
    return [json.dumps(line) for line in lines]


def run(args, stdin=None):
    return subprocess.run([sys.executable, TOOL] + args, input=stdin, capture_output=True,
                          text=True, check=False)


class Picture(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def draw(self, lines):
        source = self.path("heap.jsonl")
        with open(source, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        target = self.path("heap.svg")
        done = run([source, "-o", target])
        self.assertEqual(done.returncode, 0, done.stderr)
        return target

    def check(self, lines):
        svg = self.draw(lines)
        lint = subprocess.run(["xmllint", "--noout", svg], capture_output=True, text=True,
                              check=False)
        self.assertEqual(lint.returncode, 0, lint.stderr)
        png = self.path("heap.png")
        render = subprocess.run(["rsvg-convert", "-o", png, svg], capture_output=True, text=True,
                                check=False)
        self.assertEqual(render.returncode, 0, render.stderr)
        with open(png, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        objects = [json.loads(line) for line in lines]
        zones = [o for o in objects if "kind" in o]
        blocks = [o for o in objects if "handle" in o and o["stored"] > 0]
        root = ET.parse(svg).getroot()
        rows = [g for g in root.iter(SVG + "g") if g.get("class") == "zone"]
        self.assertEqual([int(g.get("data-zone")) for g in rows], [z["zone"] for z in zones])
        for row, zone in zip(rows, zones):
            segments = [r for r in row.iter(SVG + "rect")
                        if (r.get("class") or "").startswith("block ")]
            inside = [b for b in blocks if b["zone"] == zone["zone"]]
            self.assertEqual(len(segments), len(inside), f"zone {zone['zone']}")
            for segment, block in zip(segments, inside):
                title = segment.find(SVG + "title").text
                self.assertIn(f"handle {block['handle']}", title)
                self.assertIn(f"{block['size']:,} bytes", title)
                if block["created"]:
                    self.assertIn(block["created"], title)
        return root

    def test_a_small_description(self):
        root = self.check(small_description())
        states = [r.get("class") for r in root.iter(SVG + "rect")
                  if (r.get("class") or "").startswith("block ")]
        self.assertEqual(sorted(set(states)),
                         ["block locked", "block plain", "block purgeable", "block resource"])

    def test_the_librarys_description(self):
        if DESCRIPTION is None:
            self.skipTest("no description given")
        with open(DESCRIPTION, encoding="utf-8") as f:
            self.check(f.read().splitlines())

    def test_standard_input(self):
        done = run(["-"], stdin="\n".join(small_description()) + "\n")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(done.stdout.startswith("<?xml"))


class BadDescriptions(unittest.TestCase):
    def test_each_gets_an_error_and_no_picture(self):
        good = small_description()
        zone = json.loads(good[1])
        cases = [
            ("empty", [], "an empty description"),
            ("not JSON", good[:3] + ["{\"handle\": "] + good[4:], "not JSON"),
            ("no header", good[1:], "not the header"),
            ("another format", [good[0].replace("\"format\": 1", "\"format\": 2")] + good[1:],
             "format 2"),
            ("truncated", good[:-1], "truncated after line"),
            ("cut inside a line", good[:-2] + [good[-2][:20]], "not JSON"),
            ("counts disagree", good[:3] + good[4:], "truncated or altered"),
            ("a handle before its zone", [good[0], good[2]] + good[1:2] + good[3:],
             "not described before it"),
            ("text after the end", good + [good[1]], "text after the last line"),
            ("a zone without its size", [good[0], json.dumps({k: v for k, v in zone.items()
                                                             if k != "nominal"})] + good[2:],
             "without \"nominal\""),
            ("a string for a number", good[:2] + [good[2].replace("\"size\": 100", "\"size\": \"100\"")]
             + good[3:], "wrong type"),
        ]
        with tempfile.TemporaryDirectory() as d:
            for name, lines, message in cases:
                with self.subTest(name):
                    source = os.path.join(d, "bad.jsonl")
                    with open(source, "w", encoding="utf-8") as f:
                        f.write("".join(line + "\n" for line in lines))
                    target = os.path.join(d, "bad.svg")
                    done = run([source, "-o", target])
                    self.assertEqual(done.returncode, 1, done.stderr)
                    self.assertIn(message, done.stderr)
                    self.assertTrue(done.stderr.startswith("hmem-heapmap: "), done.stderr)
                    self.assertFalse(os.path.exists(target), "a picture was written")
                    self.assertEqual(os.listdir(d), ["bad.jsonl"])

    def test_a_missing_file(self):
        done = run([os.path.join(tempfile.gettempdir(), "no-such-description.jsonl"), "-o", "-"])
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout, "")


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        DESCRIPTION = sys.argv.pop(1)
    unittest.main()

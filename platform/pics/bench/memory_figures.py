#!/usr/bin/env python3
"""Figures, not a test: the peak memory of handling one picture of each type and mode beside
the estimate the service makes from its header (src/decode_memory.*). Makes the pictures with
Debian's Pillow (the interlaced PNG with the bench, through libvips), runs
`pics_imaging_bench peak` on each in a process of its own, and prints a Markdown table.

    /usr/bin/python3 memory_figures.py BENCH_BINARY [WIDTH HEIGHT]   (default 8000 5000)
"""
import io
import os
import re
import subprocess
import sys
import tempfile

from PIL import Image


def main():
    bench = sys.argv[1]
    w, h = (int(sys.argv[2]), int(sys.argv[3])) if len(sys.argv) > 3 else (8000, 5000)
    size = (w, h)

    def smooth(mode, s=size):
        g = Image.linear_gradient("L").resize(s)
        r = Image.radial_gradient("L").resize(s)
        bands = {"L": (g,), "RGB": (g, r, g.transpose(Image.Transpose.FLIP_LEFT_RIGHT)),
                 "RGBA": (g, r, g, r), "CMYK": (g, r, g, r)}[mode]
        return bands[0] if mode == "L" else Image.merge(mode, bands)

    def noisy(mode, sigma, s=size):
        return Image.merge(mode, [Image.effect_noise(s, sigma) for _ in mode])

    frame = (w // 4, h // 2)  # eight frames of an eighth each: the same pixels in all
    frames = [smooth("RGB", frame).rotate(30 * i) for i in range(8)]
    cases = [
        ("JPEG baseline 4:2:0", "jpg", smooth("RGB"), dict(quality=85)),
        ("JPEG baseline 4:4:4, noisy, 10 MB", "jpg", noisy("RGB", 80), dict(quality=16, subsampling=0)),
        ("JPEG progressive 4:2:0", "jpg", smooth("RGB"), dict(quality=85, progressive=True)),
        ("JPEG progressive 4:4:4", "jpg", smooth("RGB"), dict(quality=85, progressive=True, subsampling=0)),
        ("JPEG progressive CMYK", "jpg", smooth("CMYK"), dict(quality=80, progressive=True)),
        ("JPEG progressive grey", "jpg", smooth("L"), dict(quality=85, progressive=True)),
        ("PNG RGB", "png", smooth("RGB"), {}),
        ("PNG RGBA", "png", smooth("RGBA"), {}),
        ("PNG RGBA interlaced", "png", smooth("RGBA"), {"interlace": True}),
        ("GIF", "gif", smooth("RGB").convert("P"), {}),
        ("GIF, 8 frames", "gif", frames[0].convert("P"),
         dict(save_all=True, append_images=[f.convert("P") for f in frames[1:]], duration=100)),
        ("WebP", "webp", smooth("RGB"), dict(quality=80)),
        ("WebP, noisy, 6 MB", "webp", noisy("RGB", 80), dict(quality=1, method=0)),
        ("WebP with alpha", "webp", smooth("RGBA"), dict(quality=80)),
        ("WebP, 8 frames", "webp", frames[0], dict(save_all=True, append_images=frames[1:], duration=100, quality=60)),
    ]
    print("| picture | file | measured over the upload | estimated |")
    print("|---|---|---|---|")
    with tempfile.TemporaryDirectory(prefix="pics-figures-") as folder:
        for name, ext, image, options in cases:
            path = os.path.join(folder, "picture." + ext)
            interlace = options.pop("interlace", False)
            image.save(path, **options)
            if interlace:
                subprocess.run([bench, "interlace", path, path + ".i.png"], check=True)
                path += ".i.png"
            out = subprocess.run([bench, "peak", path], capture_output=True, text=True, check=True).stdout
            found = re.search(r"(\d+)x(\d+), (\d+) frames, (\d+) bytes.*?(\d+) MiB over.*estimated (\d+) MiB", out)
            fw, fh, n, size_bytes, measured, estimated = found.groups()
            frames_text = f" × {n}" if n != "1" else ""
            print(f"| {name} | {fw}×{fh}{frames_text}, {int(size_bytes) / 1e6:.2f} MB | {measured} MiB | {estimated} MiB |",
                  flush=True)


main()

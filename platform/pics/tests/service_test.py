#!/usr/bin/env python3
"""pics over HTTP: the real service against PostgreSQL, the OpenID Connect provider and the
S3-compatible store behind its signing front, all on loopback (CTest starts them as fixtures).
Pictures are made here with Pillow.

Settings (environment, set by CTest): PICS_BINARY, PICS_PG_PORT, PICS_PG_PASSWORD,
PICS_OIDC_PORT, PICS_SERVICE_PORT (first of the service ports), PICS_STORE_PORT,
PICS_STORE_BUCKET, PICS_STORE_SECRET, PICS_STORE_DIR (the fixture store's state folder),
PICS_STORE_SCRIPT, PICS_POSTGRES_SCRIPT, PICS_SPARE_STORE_PORT.
"""
import io
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

from PIL import Image, ImageCms, PngImagePlugin

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "..", "testing", "python"))
import webtest  # noqa: E402

BINARY = os.environ.get("PICS_BINARY", "pics")
PG_PORT = int(os.environ.get("PICS_PG_PORT", "18800"))
PG_PASSWORD = os.environ.get("PICS_PG_PASSWORD", "pics-test")
OIDC_PORT = int(os.environ.get("PICS_OIDC_PORT", "18801"))
FIRST_PORT = int(os.environ.get("PICS_SERVICE_PORT", "18810"))
STORE_PORT = int(os.environ.get("PICS_STORE_PORT", "18600"))
STORE_BUCKET = os.environ.get("PICS_STORE_BUCKET", "tarnwick_pics")
STORE_SECRET = os.environ.get("PICS_STORE_SECRET", "S3RVER")
STORE_DIR = os.environ.get("PICS_STORE_DIR", "")
STORE_SCRIPT = os.environ.get("PICS_STORE_SCRIPT", "object_store.sh")
POSTGRES_SCRIPT = os.environ.get("PICS_POSTGRES_SCRIPT", "postgres.sh")
SPARE_STORE_PORT = int(os.environ.get("PICS_SPARE_STORE_PORT", "18824"))


def psql(sql):
    return webtest.psql(sql, PG_PORT, "pics", "pics", PG_PASSWORD)


def stored_files(state_dir):
    """Object files the store keeps on disk for the bucket (s3rver writes one folder per key)."""
    root = os.path.join(state_dir, "data", STORE_BUCKET)
    found = []
    for folder, _, files in os.walk(root):
        found += [os.path.join(folder, f) for f in files if f.endswith("._S3rver_object")]
    return found


class Browser(webtest.Browser):
    # Pictures are bytes: `.text` of one in a message must not raise.
    decode_errors = "replace"


class Service(webtest.Service):
    """The pics binary on a port of ours, stopped by its process id."""

    def __init__(self, port, store_port=STORE_PORT, **settings):
        env = webtest.environment_without("PICS_")
        env.update({
            "PICS_PORT": str(port),
            "PICS_DB_PORT": str(PG_PORT),
            "PICS_DB_PASSWORD": PG_PASSWORD,
            "PICS_WORKERS": "3",
            "PICS_IO_THREADS": "2",
            "PICS_OIDC_ISSUER_URL": f"http://127.0.0.1:{OIDC_PORT}",
            "PICS_OIDC_CLIENT_ID": "pics",
            "PICS_OIDC_CLIENT_SECRET": "pics-test-secret",
            "PICS_OIDC_REDIRECT_URL": f"http://127.0.0.1:{port}/auth/callback",
            "PICS_S3_ENDPOINT": f"http://127.0.0.1:{store_port}",
            "PICS_S3_BUCKET": STORE_BUCKET,
            "PICS_S3_ACCESS_KEY": "S3RVER",
            "PICS_S3_SECRET_KEY": STORE_SECRET,
        })
        super().__init__("pics", BINARY, port, env, settings)


def sign_in(service, login):
    """A browser with `login` signed in and its CSRF token."""
    b = Browser()
    webtest.api_sign_in(b, service, login)
    return b


def upload(b, service, data, content_type="application/octet-stream", csrf=True):
    headers = {"Content-Type": content_type}
    if csrf:
        headers["X-CSRF-Token"] = b.csrf
    return b.request("POST", service.url("/api/v1/pictures"), body=data, headers=headers)


def delete(b, service, picture_id):
    return b.request("DELETE", service.url(f"/api/v1/pictures/{picture_id}"),
                     headers={"X-CSRF-Token": b.csrf})


def picture(fmt, size=(64, 48), mode="RGB", **save):
    image = Image.new(mode, size)
    # A gradient, so that encoders have something to keep and thumbnails something to shrink.
    w, h = size
    px = image.load()
    for x in range(0, w, max(1, w // 32)):
        for y in range(0, h, max(1, h // 32)):
            value = ((x * 255) // max(1, w - 1), (y * 255) // max(1, h - 1), 128)
            px[x, y] = value if mode == "RGB" else value + (200,) if mode == "RGBA" else value[0]
    out = io.BytesIO()
    image.save(out, fmt, **save)
    return out.getvalue()


# What an uploader's camera or editor leaves in a file; none of it may reach the stored copy.
SECRET_XMP = (b'<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF><rdf:Description>'
              b'uploader-xmp-secret</rdf:Description></rdf:RDF></x:xmpmeta>')
SECRETS = (b"PhoneMaker", b"uploader-xmp-secret", b"uploader-comment", b"uploader-iptc",
           b"uploader-text")


def gps_exif():
    exif = Image.Exif()
    exif[0x010F] = "PhoneMaker"                                             # Make
    exif[0x8825] = {1: "N", 2: (48.0, 51.0, 29.0), 3: "E", 4: (2.0, 17.0, 40.0)}  # GPSInfo
    return exif.tobytes()


def icc_profile():
    return ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()


def jpeg_segment(marker, payload):
    return b"\xff" + bytes([marker]) + struct.pack(">H", len(payload) + 2) + payload


def metadata_blocks(data):
    """The metadata blocks of a JPEG, PNG, GIF or WebP file, found by walking its segments,
    chunks or blocks; "unreadable" when the structure cannot be followed."""
    try:
        if data[:2] == b"\xff\xd8":
            return jpeg_blocks(data)
        if data[:8] == b"\x89PNG\r\n\x1a\n":
            return png_blocks(data)
        if data[:6] in (b"GIF87a", b"GIF89a"):
            return gif_blocks(data)
        if data[:4] == b"RIFF" and data[8:12] == b"WEBP":
            return riff_blocks(data, 12, 8 + struct.unpack("<I", data[4:8])[0])
    except (IndexError, struct.error):
        pass
    return ["unreadable"]


def jpeg_blocks(data):
    found, at = [], 2
    while True:
        assert data[at] == 0xFF
        while data[at] == 0xFF:
            at += 1
        marker = data[at]
        at += 1
        if marker == 0xD9:
            return found
        if 0xD0 <= marker <= 0xD7:
            continue
        length = struct.unpack(">H", data[at:at + 2])[0]
        payload = data[at + 2:at + length]
        at += length
        if marker == 0xFE or (0xE0 <= marker <= 0xEF and not (
                (marker == 0xE0 and payload.startswith(b"JFIF\0") and len(payload) == 14) or
                (marker == 0xEE and payload.startswith(b"Adobe")))):
            found.append("COM" if marker == 0xFE else f"APP{marker - 0xE0}")
        if marker == 0xDA:  # entropy-coded data up to the next marker
            while not (data[at] == 0xFF and data[at + 1] != 0 and not 0xD0 <= data[at + 1] <= 0xD7):
                at += 1


def png_blocks(data):
    image = {b"IHDR", b"PLTE", b"IDAT", b"IEND", b"tRNS", b"gAMA", b"cHRM", b"sRGB", b"sBIT",
             b"bKGD", b"pHYs"}
    found, at = [], 8
    while True:
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        at += 12 + length
        if kind not in image:
            found.append(kind.decode("latin-1"))
        if kind == b"IEND":
            return found


def gif_blocks(data):
    def table(flags):
        return 3 << ((flags & 7) + 1) if flags & 0x80 else 0

    def skip_sub_blocks(at):
        while data[at]:
            at += data[at] + 1
        return at + 1

    found, at = [], 13 + table(data[10])
    while data[at] != 0x3B:
        if data[at] == 0x2C:
            at = skip_sub_blocks(at + 10 + table(data[at + 9]) + 1)
            continue
        assert data[at] == 0x21
        label = data[at + 1]
        if label == 0xFE:
            found.append("comment")
        elif label == 0xFF and data[at + 3:at + 14] not in (b"NETSCAPE2.0", b"ANIMEXTS1.0"):
            found.append("application " + data[at + 3:at + 14].decode("latin-1"))
        elif label not in (0xF9, 0xFF):
            found.append(f"extension {label:#x}")
        at = skip_sub_blocks(at + 2)
    return found


def riff_blocks(data, at, end, image=(b"VP8 ", b"VP8L", b"VP8X", b"ALPH", b"ANIM", b"ANMF")):
    found = []
    while at < end:
        kind, length = struct.unpack("<4sI", data[at:at + 8])
        if kind not in image:
            found.append(kind.decode("latin-1"))
        if kind == b"ANMF":  # a frame's own chunks follow its 16-byte header
            found += riff_blocks(data, at + 24, at + 8 + length, (b"VP8 ", b"VP8L", b"ALPH"))
        at += 8 + length + (length & 1)
    return found


def jpeg_with_metadata():
    out = io.BytesIO()
    Image.new("RGB", (120, 80), (200, 30, 30)).save(
        out, "JPEG", exif=gps_exif(), icc_profile=icc_profile(), comment=b"uploader-comment")
    data = out.getvalue()
    xmp = jpeg_segment(0xE1, b"http://ns.adobe.com/xap/1.0/\0" + SECRET_XMP)
    iptc = jpeg_segment(0xED, b"Photoshop 3.0\08BIM\x04\x04\0\0\0\0\0\x10"
                        b"\x1c\x02\x50\0\x0duploader-iptc")
    return data[:2] + xmp + iptc + data[2:]


def png_with_metadata():
    info = PngImagePlugin.PngInfo()
    info.add_text("Comment", "uploader-text")
    info.add_text("Location", "uploader-text", zip=True)
    info.add_itxt("XML:com.adobe.xmp", SECRET_XMP.decode())
    out = io.BytesIO()
    Image.new("RGB", (90, 60), (1, 2, 3)).save(out, "PNG", pnginfo=info, exif=gps_exif(),
                                               icc_profile=icc_profile())
    return out.getvalue()


def gif_with_metadata():
    frames = [Image.new("P", (50, 40), c) for c in (1, 2)]
    for f in frames:
        f.putpalette([0, 0, 0, 200, 30, 30, 30, 200, 30] + [0] * 759)
    out = io.BytesIO()
    frames[0].save(out, "GIF", save_all=True, append_images=frames[1:], duration=100, loop=0,
                   comment=b"uploader-comment")
    data = out.getvalue()
    # XMP as GIF carries it: an application extension whose data ends in a 258-byte "magic
    # trailer", after the screen descriptor and its colour table.
    flags = data[10]
    at = 13 + (3 << ((flags & 7) + 1) if flags & 0x80 else 0)
    xmp = (b"\x21\xff\x0bXMP DataXMP" + SECRET_XMP + b"\x01" + bytes(range(255, -1, -1)) +
           b"\x00")
    return data[:at] + xmp + data[at:]


def webp_with_metadata(animated):
    frames = [Image.new("RGB", (64, 48), c) for c in ((200, 30, 30), (30, 200, 30))]
    meta = {"exif": gps_exif(), "xmp": SECRET_XMP, "icc_profile": icc_profile()}
    out = io.BytesIO()
    if animated:
        frames[0].save(out, "WEBP", save_all=True, append_images=frames[1:], duration=100, loop=0,
                       **meta)
    else:
        frames[0].save(out, "WEBP", **meta)
    return out.getvalue()


class Pictures(unittest.TestCase):
    """Uploads, serving, limits, metadata and isolation on one service."""

    @classmethod
    def setUpClass(cls):
        cls.service = Service(FIRST_PORT, PICS_MAX_UPLOAD_BYTES=2 * 1024 * 1024,
                              PICS_MAX_PIXELS=1_000_000)
        cls.alice = sign_in(cls.service, "alice")
        cls.bob = sign_in(cls.service, "bob")

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def url(self, path):
        return self.service.url(path)

    def upload(self, data, who=None, **kw):
        return upload(who or self.alice, self.service, data, **kw)

    def test_each_type_is_stored_served_and_thumbnailed(self):
        cases = [
            ("JPEG", "image/jpeg", picture("JPEG", (640, 480), quality=90)),
            ("PNG", "image/png", picture("PNG", (300, 600), mode="RGBA")),
            ("GIF", "image/gif", picture("GIF", (100, 50), mode="L")),
            ("WEBP", "image/webp", picture("WEBP", (512, 128), quality=80)),
        ]
        for fmt, mime, data in cases:
            with self.subTest(fmt):
                w, h = Image.open(io.BytesIO(data)).size
                # The request's header lies; the content decides.
                created = self.upload(data, content_type="text/html")
                self.assertEqual(created.status, 201, created.text)
                body = created.json()
                self.assertTrue(re.fullmatch(r"[0-9a-f]{32}", body["id"]))
                self.assertEqual(body["url"], f"/i/{body['id']}")
                self.assertEqual(body["thumbnail_url"], f"/i/{body['id']}/thumb")
                self.assertEqual((body["content_type"], body["width"], body["height"]), (mime, w, h))

                got = self.alice.request("GET", self.url(body["url"]))
                self.assertEqual(got.status, 200)
                self.assertEqual(got.header("content-type"), mime)
                self.assertEqual(got.header("x-content-type-options"), "nosniff")
                self.assertEqual(got.header("cache-control"), "public, max-age=31536000, immutable")
                self.assertEqual(len(got.body), body["bytes"])
                stored = Image.open(io.BytesIO(got.body))
                self.assertEqual((stored.format, stored.size), (fmt, (w, h)))
                etag = got.header("etag")
                self.assertTrue(etag and etag.startswith('"'), etag)
                again = Browser().request("GET", self.url(body["url"]),
                                          headers={"If-None-Match": etag})
                self.assertEqual((again.status, again.body), (304, b""))
                self.assertEqual(again.header("etag"), etag)

                thumb = Browser().request("GET", self.url(body["thumbnail_url"]))
                self.assertEqual(thumb.status, 200)
                self.assertEqual(thumb.header("content-type"), "image/jpeg")
                self.assertEqual(thumb.header("x-content-type-options"), "nosniff")
                self.assertNotEqual(thumb.header("etag"), etag)
                t = Image.open(io.BytesIO(thumb.body))
                self.assertEqual(t.format, "JPEG")
                self.assertLessEqual(max(t.size), 256)
                self.assertTrue(max(t.size) == 256 or t.size == (w, h), t.size)
                self.assertAlmostEqual(t.size[0] / t.size[1], w / h, delta=0.05 * w / h)

    def test_no_metadata_survives_in_any_type(self):
        """WebP pictures kept their EXIF (with GPS), XMP and ICC: libvips 8.14's WebP saver
        writes them whatever it is told. Every type, stored copy and thumbnail, is checked by
        walking its bytes, not by asking a decoder."""
        cases = [
            ("JPEG", jpeg_with_metadata(), {"APP1", "APP2", "APP13", "COM"}),
            ("PNG", png_with_metadata(), {"tEXt", "zTXt", "iTXt", "eXIf", "iCCP"}),
            ("animated GIF", gif_with_metadata(), {"comment", "application XMP DataXMP"}),
            ("WebP", webp_with_metadata(animated=False), {"EXIF", "XMP ", "ICCP"}),
            ("animated WebP", webp_with_metadata(animated=True), {"EXIF", "XMP ", "ICCP"}),
        ]
        for name, original, blocks in cases:
            with self.subTest(name):
                self.assertEqual(set(metadata_blocks(original)), blocks)  # the fixture has them
                created = self.upload(original)
                self.assertEqual(created.status, 201, created.text)
                body = created.json()
                for url in (body["url"], body["thumbnail_url"]):
                    got = Browser().request("GET", self.url(url))
                    self.assertEqual(got.status, 200)
                    self.assertEqual(metadata_blocks(got.body), [], url)
                    for secret in SECRETS + (b"Exif", b"http://ns.adobe.com/xap"):
                        self.assertNotIn(secret, got.body, url)
                # Pixels, dimensions and frames are kept (lossy types move pixels a little).
                before = Image.open(io.BytesIO(original))
                after = Image.open(io.BytesIO(Browser().request("GET", self.url(body["url"])).body))
                self.assertEqual((after.size, getattr(after, "n_frames", 1)),
                                 (before.size, getattr(before, "n_frames", 1)))
                centre = (before.size[0] // 2, before.size[1] // 2)
                expected = before.convert("RGB").getpixel(centre)
                kept = after.convert("RGB").getpixel(centre)
                self.assertLess(max(abs(a - b) for a, b in zip(kept, expected)), 8, (kept, expected))

    def test_content_other_than_the_four_types_is_refused(self):
        jpeg = picture("JPEG", (200, 200))
        cases = {
            "svg": (b'<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>',
                    "image/svg+xml"),
            "html": (b"<!doctype html><html><body><script>alert(1)</script></body></html>",
                     "image/png"),
            "text": (b"just some words\n" * 10, "image/jpeg"),
            "truncated jpeg": (jpeg[: len(jpeg) // 2], "image/jpeg"),
            "jpeg header then junk": (jpeg[:200] + os.urandom(2000), "image/jpeg"),
            "bmp": (picture("BMP", (20, 20)), "image/bmp"),
            "empty": (b"", "image/png"),
        }
        for name, (data, header) in cases.items():
            with self.subTest(name):
                answer = self.upload(data, content_type=header)
                self.assertEqual(answer.status, 415, answer.text)
                self.assertIn("error", answer.json())
        self.assertEqual(self.alice.request("GET", self.url("/api/v1/pictures")).status, 200)

    def test_a_body_over_the_limit_is_refused_from_its_length(self):
        # Only the head is sent: the answer comes before any byte of the body.
        with socket.create_connection(("127.0.0.1", self.service.port), timeout=10) as s:
            cookies = "; ".join(f"{k}={v}" for k, v in
                                self.alice.cookies[("127.0.0.1", self.service.port)].items())
            s.sendall((f"POST /api/v1/pictures HTTP/1.1\r\nHost: x\r\nCookie: {cookies}\r\n"
                       f"X-CSRF-Token: {self.alice.csrf}\r\n"
                       f"Content-Length: {3 * 1024 * 1024}\r\n\r\n").encode())
            head = s.recv(4096).decode(errors="replace")
        self.assertTrue(head.startswith("HTTP/1.1 413"), head)
        # A body just under the limit is read and judged by its content.
        answer = self.upload(b"\0" * (2 * 1024 * 1024 - 10))
        self.assertEqual(answer.status, 415)

    def test_too_many_pixels_is_refused_before_decoding(self):
        # 2000×1000 of one colour: a small file announcing twice the allowed pixels.
        for fmt in ("PNG", "JPEG", "GIF", "WEBP"):
            with self.subTest(fmt):
                out = io.BytesIO()
                Image.new("RGB" if fmt != "GIF" else "L", (2000, 1000)).save(out, fmt)
                answer = self.upload(out.getvalue())
                self.assertEqual(answer.status, 422, answer.text)
        # At the limit it passes.
        out = io.BytesIO()
        Image.new("RGB", (1000, 1000)).save(out, "PNG")
        self.assertEqual(self.upload(out.getvalue()).status, 201)

    def test_unsigned_and_forged_requests_are_refused(self):
        anonymous = Browser()
        self.assertEqual(anonymous.request("GET", self.url("/api/v1/me")).status, 401)
        self.assertEqual(anonymous.request("GET", self.url("/api/v1/pictures")).status, 401)
        data = picture("PNG")
        self.assertEqual(upload(anonymous, self.service, data, csrf=False).status, 401)
        self.assertEqual(upload(self.alice, self.service, data, csrf=False).status, 403)
        forged = self.alice.request("POST", self.url("/api/v1/pictures"), body=data,
                                    headers={"X-CSRF-Token": "x" * 43})
        self.assertEqual(forged.status, 403)
        me = self.alice.request("GET", self.url("/api/v1/me")).json()
        self.assertEqual(set(me), {"sub", "email", "display_name", "plan", "csrf_token"})
        self.assertEqual(me["sub"], "alice")
        for path in ("/i/0123456789abcdef0123456789abcdef", "/i/..%2Fpictures", "/i/x/thumb",
                     "/i/0123456789ABCDEF0123456789ABCDEF"):
            with self.subTest(path):
                self.assertEqual(anonymous.request("GET", self.url(path)).status, 404)

    def test_users_see_and_delete_only_their_own(self):
        a1 = self.upload(picture("PNG", (30, 30))).json()
        time.sleep(0.01)
        a2 = self.upload(picture("JPEG", (40, 30))).json()
        b1 = self.upload(picture("GIF", (20, 20), mode="L"), who=self.bob).json()
        mine = self.alice.request("GET", self.url("/api/v1/pictures")).json()["items"]
        ids = [p["id"] for p in mine]
        self.assertLess(ids.index(a2["id"]), ids.index(a1["id"]))  # newest first
        self.assertNotIn(b1["id"], ids)
        listed = next(p for p in mine if p["id"] == a2["id"])
        for k in ("url", "thumbnail_url", "content_type", "width", "height", "bytes"):
            self.assertEqual(listed[k], a2[k])
        bobs = [p["id"] for p in self.bob.request("GET", self.url("/api/v1/pictures")).json()["items"]]
        self.assertEqual(bobs, [b1["id"]])

        # Bob cannot delete Alice's picture, and it stays.
        self.assertEqual(delete(self.bob, self.service, a1["id"]).status, 404)
        self.assertEqual(Browser().request("GET", self.url(a1["url"])).status, 200)
        # Without the token nothing happens.
        no_token = self.alice.request("DELETE", self.url(f"/api/v1/pictures/{a1['id']}"))
        self.assertEqual(no_token.status, 403)
        # Alice can; the objects are gone and a repeat finds nothing.
        self.assertEqual(delete(self.alice, self.service, a1["id"]).status, 204)
        for path in (a1["url"], a1["thumbnail_url"]):
            self.assertEqual(Browser().request("GET", self.url(path)).status, 404)
        self.assertEqual(delete(self.alice, self.service, a1["id"]).status, 404)
        self.assertEqual(psql(f"SELECT count(*) FROM pictures WHERE id = '{a1['id']}'"), [["0"]])
        self.assertEqual(delete(self.alice, self.service, "not-an-id").status, 404)

    def test_page_is_served(self):
        page = Browser().request("GET", self.url("/"))
        self.assertEqual(page.status, 200)
        self.assertIn('id="picker"', page.text)
        self.assertIn("script-src 'self'", page.header("content-security-policy"))
        self.assertEqual(Browser().request("GET", self.url("/static/pics.js")).status, 200)


def jpeg_4000x4000(progressive, **save):
    gradient = Image.linear_gradient("L").resize((4000, 4000))
    image = Image.merge("RGB", (gradient, gradient.transpose(Image.Transpose.ROTATE_90), gradient))
    out = io.BytesIO()
    image.save(out, "JPEG", quality=90, subsampling=0, progressive=progressive, **save)
    return out.getvalue()


class MemoryBounds(unittest.TestCase):
    """Memory is bounded by bytes, not pixels: the upload bodies held at once, the decodes
    running at once and the memory they are estimated to need. Past a bound an upload is
    refused at once, and the service serves on."""

    MAX_UPLOAD = 1_000_000

    @classmethod
    def setUpClass(cls):
        # Bodies: two full-size uploads at once (also one user's share). Decodes: one at a time,
        # within 100 MiB.
        cls.service = Service(FIRST_PORT + 3, PICS_MAX_UPLOAD_BYTES=cls.MAX_UPLOAD,
                              PICS_UPLOAD_MEMORY_BYTES=2 * cls.MAX_UPLOAD, PICS_MAX_DECODES=1,
                              PICS_DECODE_MEMORY_BYTES=100 * 1024 * 1024)
        cls.user = sign_in(cls.service, "dora")

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def head(self, length):
        cookies = "; ".join(f"{k}={v}" for k, v in
                            self.user.cookies[("127.0.0.1", self.service.port)].items())
        return (f"POST /api/v1/pictures HTTP/1.1\r\nHost: x\r\nCookie: {cookies}\r\n"
                f"X-CSRF-Token: {self.user.csrf}\r\nContent-Length: {length}\r\n\r\n").encode()

    def assert_serves(self):
        self.assertEqual(Browser().request("GET", self.service.url("/healthz")).status, 200)
        self.assertEqual(upload(self.user, self.service, picture("PNG")).status, 201)

    def test_bodies_past_the_upload_memory_are_refused_before_they_are_read(self):
        """Sixty signed-in connections each holding a body just under the size limit took
        637 MiB: every body was read, however many arrived at once."""
        held = []
        try:
            for _ in range(2):
                s = socket.create_connection(("127.0.0.1", self.service.port), timeout=10)
                held.append(s)
                s.sendall(self.head(self.MAX_UPLOAD) + b"\0" * (self.MAX_UPLOAD - 1))
            # No room for a third body: refused from its head, without a byte of it sent,
            # and told when to come back.
            with socket.create_connection(("127.0.0.1", self.service.port), timeout=10) as s:
                s.sendall(self.head(300_000))
                answer = s.recv(4096)
                self.assertTrue(answer.startswith(b"HTTP/1.1 503"), answer)
                self.assertIn(b"\r\nretry-after: 5\r\n", answer.lower())
            # Bodies that arrive are handled and give their room back.
            for s in held:
                s.sendall(b"\0")
                self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 415"))
        finally:
            for s in held:
                s.close()
        noise = io.BytesIO()
        Image.frombytes("RGB", (300, 300), os.urandom(300 * 300 * 3)).save(noise, "PNG")
        self.assertGreater(len(noise.getvalue()), 200_000)
        self.assertEqual(upload(self.user, self.service, noise.getvalue()).status, 201)
        self.assert_serves()

    def test_a_picture_needing_more_memory_than_allowed_is_refused(self):
        """A 1 MB progressive CMYK JPEG at the pixel limit took 366 MiB to decode: its memory,
        not its pixel count, decides. Progressive JPEGs keep every coefficient (here 92 MiB);
        the same pixels in one scan are decoded in strips."""
        progressive = upload(self.user, self.service, jpeg_4000x4000(progressive=True))
        self.assertEqual(progressive.status, 422, progressive.text)
        self.assertRegex(progressive.json()["error"], r"needs about \d+ MiB to decode; at most 100 MiB")
        baseline = upload(self.user, self.service, jpeg_4000x4000(progressive=False))
        self.assertEqual(baseline.status, 201, baseline.text)

    def test_decodes_past_the_cap_are_answered_503_and_the_service_serves_on(self):
        """Four 40-megapixel uploads in parallel took 1.37 GiB: every decode ran at once."""
        out = io.BytesIO()
        Image.new("RGB", (4000, 4000), (90, 120, 200)).save(out, "JPEG", quality=75)
        answers = [None] * 6

        def send(i):
            answers[i] = upload(self.user, self.service, out.getvalue())

        senders = [threading.Thread(target=send, args=(i,)) for i in range(len(answers))]
        for t in senders:
            t.start()
        for t in senders:
            t.join()
        statuses = sorted(a.status for a in answers)
        self.assertEqual(set(statuses), {201, 503}, statuses)
        for a in answers:
            if a.status == 503:
                self.assertEqual(a.header("retry-after"), "5")
                self.assertIn("try again", a.json()["error"])
        self.assert_serves()


class Outages(unittest.TestCase):
    """A store that stops mid-run and a database that stops: 503, no half-made pictures, and
    the service keeps serving and recovers."""

    def setUp(self):
        self.state = tempfile.mkdtemp(prefix="pics-spare-store-")
        self.store("start")
        self.service = Service(FIRST_PORT + 1, store_port=SPARE_STORE_PORT)
        self.user = sign_in(self.service, "carol")

    def tearDown(self):
        self.service.stop()
        self.store("stop")

    def store(self, action):
        args = ["bash", STORE_SCRIPT, action, "--state-dir", self.state]
        if action == "start":
            args += ["--port", str(SPARE_STORE_PORT), "--bucket", STORE_BUCKET]
        subprocess.run(args, check=True, capture_output=True,
                       env={**os.environ, "TEST_STORE_SECRET_KEY": STORE_SECRET})

    def records(self):
        return int(psql("SELECT count(*) FROM pictures WHERE owner_sub = 'carol'")[0][0])

    def pg(self, command):
        webtest.postgres(POSTGRES_SCRIPT, command, PG_PORT, "pics", "pics", PG_PASSWORD)

    def test_store_stopping_mid_run(self):
        kept = upload(self.user, self.service, picture("PNG")).json()
        before = self.records()
        listed_before = self.user.request("GET", self.service.url("/api/v1/pictures")).json()
        self.store("stop")
        answer = upload(self.user, self.service, picture("JPEG"))
        self.assertEqual(answer.status, 503, answer.text)
        self.assertEqual(self.records(), before)  # no record without its objects
        self.assertEqual(Browser().request("GET", self.service.url(kept["url"])).status, 503)
        self.assertEqual(delete(self.user, self.service, kept["id"]).status, 503)
        listed = self.user.request("GET", self.service.url("/api/v1/pictures"))
        self.assertEqual(listed.json(), listed_before)
        self.assertEqual(Browser().request("GET", self.service.url("/healthz")).status, 200)
        # Back again: the failed delete can be repeated, and uploads work.
        self.store("start")
        self.assertEqual(upload(self.user, self.service, picture("GIF", mode="L")).status, 201)
        self.assertEqual(delete(self.user, self.service, kept["id"]).status, 204)

    def test_database_stopping_leaves_no_objects(self):
        objects = len(stored_files(self.state))
        self.pg("pause")
        try:
            answer = upload(self.user, self.service, picture("PNG"))
            self.assertEqual(answer.status, 503, answer.text)
            self.assertEqual(self.user.request("GET", self.service.url("/api/v1/pictures")).status,
                             503)
            self.assertEqual(len(stored_files(self.state)), objects)
        finally:
            self.pg("resume")
        # Connections broken by the restart are dropped by their next user, and new ones are
        # opened once the reconnect backoff (at most a second) has run out.
        deadline = time.monotonic() + 5
        while True:
            answer = upload(self.user, self.service, picture("PNG"))
            if answer.status == 201 or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(answer.status, 201, answer.text + self.service.log_text())
        self.assertEqual(len(stored_files(self.state)), objects + 2)


class PicturePages(unittest.TestCase):
    """Original file names kept as data only, and the page of a picture or of a missing one."""

    @classmethod
    def setUpClass(cls):
        cls.service = Service(FIRST_PORT, PICS_PORTAL_URL="javascript:alert(1)")
        cls.owner = sign_in(cls.service, "pages-pia")

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def url(self, path):
        return self.service.url(path)

    def test_original_names_are_data_never_keys(self):
        png = picture("PNG", (40, 30))
        cases = [("holiday.png", "holiday.png"), ("../../etc/passwd", "passwd"),
                 ("C:\\photos\\beach.png", "beach.png"), ("  spaced.png  ", "spaced.png"),
                 ('<b onclick="x">é.png', '<b onclick="x">é.png'), ("bad\x01name.png", None),
                 ("n" * 256, None), ("/", None), ("", None)]
        for sent, kept in cases:
            with self.subTest(sent=sent):
                path = "/api/v1/pictures?" + urllib.parse.urlencode({"name": sent})
                answer = self.owner.request("POST", self.url(path), body=png,
                                            headers={"Content-Type": "image/png",
                                                     "X-CSRF-Token": self.owner.csrf})
                self.assertEqual(answer.status, 201, answer.text)
                made = answer.json()
                self.assertEqual(made["name"], kept)
                self.assertRegex(made["id"], r"^[0-9a-f]{32}$")
                self.assertEqual(made["url"], f"/i/{made['id']}")
                stored = psql("SELECT coalesce(original_name, '(none)') FROM pictures "
                              f"WHERE id = '{made['id']}'")
                self.assertEqual(stored, [[kept if kept is not None else "(none)"]])
        listed = self.owner.request("GET", self.url("/api/v1/pictures")).json()["items"]
        self.assertEqual(listed[-1]["name"], "holiday.png")  # oldest last

    def test_picture_page_and_missing_page(self):
        made = upload(self.owner, self.service, picture("JPEG", (60, 20)))
        self.assertEqual(made.status, 201)
        pid = made.json()["id"]
        named = self.owner.request(
            "POST", self.url("/api/v1/pictures?" +
                             urllib.parse.urlencode({"name": '"><img src=x onerror=alert(1)>.jpg'})),
            body=picture("JPEG", (60, 20)),
            headers={"Content-Type": "image/jpeg", "X-CSRF-Token": self.owner.csrf}).json()["id"]
        visitor = Browser()
        page = visitor.request("GET", self.url(f"/p/{pid}"))
        self.assertEqual(page.status, 200)
        self.assertIn(f'<img src="/i/{pid}" alt="Picture of 60×20 pixels uploaded ', page.text)
        self.assertIn("script-src 'self'", page.header("content-security-policy"))
        self.assertIn("[img]/i/" + pid + "[/img]", page.text)
        # A link setting that is not a web address is left out of the header.
        self.assertNotIn("javascript:", page.text)
        escaped = visitor.request("GET", self.url(f"/p/{named}")).text
        self.assertNotIn("<img src=x", escaped)
        self.assertIn('<h1 id="picture-title">&quot;&gt;&lt;img src=x onerror=alert(1)&gt;.jpg</h1>',
                      escaped)
        for missing in ("0" * 32, "not-an-id", pid.upper()):
            answer = visitor.request("GET", self.url(f"/p/{missing}"))
            self.assertEqual(answer.status, 404, missing)
            self.assertIn("No such picture", answer.text)
            self.assertEqual(answer.header("content-type"), "text/html; charset=utf-8")
        # The bare image address is as it was.
        image = visitor.request("GET", self.url(f"/i/{pid}"))
        self.assertEqual((image.status, image.header("content-type")), (200, "image/jpeg"))


if __name__ == "__main__":
    unittest.main(verbosity=2)

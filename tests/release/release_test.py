#!/usr/bin/env python3
"""Releases made with scripts/release.sh as an engineer makes them, from the default image as
the firmware build would hand it over:
  - from Intel HEX: SHA256SUMS passes `sha256sum -c`; release.json matches the executable, the
    image and the commit; the executable's resources hold the raw image and name it; a whole
    update with it under Wine (the main job) leaves the image in the simulated device's flash
    and traces the CRC that release.json gives;
  - from an ELF with debug information, signed with a key of a test CA: the signature verifies
    against that CA;
  - from the same HEX and version again, after the others: the same bytes;
  - inputs the script must refuse: one line on stderr, nothing in the output folder.

  release_test.py WORK_DIR --driver window_driver.exe --devsim devsim --prefix WINE_PREFIX
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import e2e  # noqa: E402  (its CRC and zero fill, as the tool computes them)

RELEASE = os.path.join(ROOT, "scripts", "release.sh")
IMAGE = os.path.join(ROOT, "resources", "firmware.bin")
RT_RCDATA = 10


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def run(*args, cwd=None):
    subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def release(out, *args):
    r = subprocess.run([RELEASE, "--out", out] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       text=True)
    print(r.stdout, end="", flush=True)
    return r.returncode, r.stderr


def released(out, *args):
    code, errors = release(out, *args)
    check(code == 0, "release.sh %s failed: %s" % (" ".join(args), errors.strip()))
    with open(os.path.join(out, "release.json")) as f:
        return json.load(f)


def make_inputs(work):
    """The default image as Intel HEX and as an ELF with debug information; a test CA and a
    code-signing key it certified, in a PKCS#12 file with its password in another file."""
    run("arm-none-eabi-objcopy", "-I", "binary", "-O", "ihex", "--change-addresses", "0x08004000", IMAGE,
        "firmware.hex", cwd=work)
    run("arm-none-eabi-objcopy", "-I", "binary", "-O", "ihex", "--change-addresses", "0x08000000", IMAGE,
        "whole.hex", cwd=work)
    shutil.copy(IMAGE, os.path.join(work, "firmware.img"))
    shutil.copy(IMAGE, os.path.join(work, "firmware.bin"))
    with open(os.path.join(work, "app.s"), "w") as f:
        f.write('.section .text,"ax",%progbits\n.incbin "firmware.bin"\n'
                '.section .debug_str,"MS",%progbits,1\n.asciz "a debug build\'s information"\n')
    with open(os.path.join(work, "app.ld"), "w") as f:
        f.write("SECTIONS { .text 0x08004000 : { *(.text) } }\n")
    run("arm-none-eabi-as", "-g", "-o", "app.o", "app.s", cwd=work)
    run("arm-none-eabi-ld", "-T", "app.ld", "-o", "firmware.elf", "app.o", cwd=work)

    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
        "-days", "30", "-subj", "/CN=Release Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign", cwd=work)
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "signer.key", "-out", "signer.csr",
        "-subj", "/CN=Release Test Signer", cwd=work)
    with open(os.path.join(work, "signer.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
    run("openssl", "x509", "-req", "-in", "signer.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "signer.pem", "-days", "30", "-extfile", "signer.ext", cwd=work)
    with open(os.path.join(work, "password.txt"), "w") as f:
        f.write("release test password\n")
    with open(os.path.join(work, "wrong.txt"), "w") as f:
        f.write("not the password\n")
    run("openssl", "pkcs12", "-export", "-inkey", "signer.key", "-in", "signer.pem", "-certfile", "ca.pem",
        "-out", "signer.p12", "-passout", "file:password.txt", cwd=work)


def resources(exe, work):
    """The executable's BINFILE bytes and version resource text, read back with windres."""
    res = os.path.join(work, "resources.res")
    run("x86_64-w64-mingw32-windres", "-i", exe, "-O", "res", "-o", res)
    with open(res, "rb") as f:
        data = f.read()
    binfile = None
    position = 0
    while position + 8 <= len(data):
        size, header = struct.unpack_from("<II", data, position)
        kind, at = resource_id(data, position + 8)
        name, at = resource_id(data, at)
        if kind == RT_RCDATA and name == "BINFILE":
            binfile = data[position + header:position + header + size]
        position = (position + header + size + 3) & ~3
    text = subprocess.run(["x86_64-w64-mingw32-windres", "-i", exe, "-O", "rc"], check=True,
                          stdout=subprocess.PIPE).stdout.decode("latin-1")
    return binfile, text[text.index("VERSIONINFO"):]


def resource_id(data, at):
    if data[at:at + 2] == b"\xff\xff":
        return struct.unpack_from("<H", data, at + 2)[0], at + 4
    end = at
    while data[end:end + 2] != b"\0\0":
        end += 2
    return data[at:end].decode("utf-16-le"), end + 2


def check_release(out, meta, work, image_file, image_format, version, signed):
    image = open(IMAGE, "rb").read()
    filled = e2e.zero_filled(image)
    exe_name = "firmware_update-%s.exe" % version
    exe = os.path.join(out, exe_name)
    check(sorted(os.listdir(out)) == sorted([exe_name, "SHA256SUMS", "release.json"]),
          "release folder holds %s" % os.listdir(out))
    sums = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=out, stdout=subprocess.PIPE, text=True)
    check(sums.returncode == 0 and sums.stdout == "%s: OK\n" % exe_name, "sha256sum -c: %r" % sums.stdout)
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "HEAD"], stdout=subprocess.PIPE, text=True).stdout.strip()
    want = {
        "version": version,
        "image": {"file": os.path.basename(image_file), "format": image_format, "size": len(image),
                  "zero_filled_size": len(filled), "crc16": "0x%04x" % e2e.crc16(filled),
                  "sha256": sha256(image_file), "checked": True},
        "executable": {"file": exe_name, "size": os.path.getsize(exe), "sha256": sha256(exe), "signed": signed},
        "commit": commit,
    }
    got = {k: v for k, v in meta.items() if k != "uncommitted_changes"}
    check(got == want, "release.json:\n%s\nexpected:\n%s" % (json.dumps(got, indent=2), json.dumps(want, indent=2)))
    check(isinstance(meta.get("uncommitted_changes"), bool), "release.json lacks uncommitted_changes")

    binfile, version_text = resources(exe, work)
    check(binfile == image, "BINFILE holds %s bytes, not the raw image" % (len(binfile) if binfile else "no"))
    numbers = ", ".join((version.split("-")[0].split(".") + ["0"])[:4])
    for line in ("FILEVERSION %s" % numbers, "PRODUCTVERSION %s" % numbers,
                 'VALUE "FileVersion", "%s"' % version, 'VALUE "ProductVersion", "%s"' % version,
                 'VALUE "Comments", "Firmware image %s, %d bytes, CRC %#x"'
                 % (os.path.basename(image_file), len(image), e2e.crc16(filled))):
        check(line in version_text, "version resource lacks %r:\n%s" % (line, version_text))
    return exe


def main():
    p = argparse.ArgumentParser()
    p.add_argument("work")
    p.add_argument("--driver", required=True)
    p.add_argument("--devsim", required=True)
    p.add_argument("--prefix", required=True)
    args = p.parse_args()
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    make_inputs(work)
    hex_file, elf_file = os.path.join(work, "firmware.hex"), os.path.join(work, "firmware.elf")
    steps = []

    def step(name, action):
        try:
            action()
            steps.append(True)
            print("PASS %s" % name, flush=True)
        except (Failure, subprocess.CalledProcessError) as e:
            steps.append(False)
            print("FAIL %s: %s" % (name, e), flush=True)

    first = os.path.join(work, "hex")
    state = {}

    def from_hex():
        meta = released(first, "--image", hex_file, "--version", "2.3.4")
        state["exe"] = check_release(first, meta, work, hex_file, "ihex", "2.3.4", False)
        state["crc"] = int(meta["image"]["crc16"], 16)

    def update_with_it():
        check("exe" in state, "no release to update with")
        r = subprocess.run(["python3", os.path.join(ROOT, "tests", "e2e", "e2e.py"), "update", "--tool", state["exe"],
                            "--driver", args.driver, "--devsim", args.devsim, "--prefix", args.prefix,
                            "--out", os.path.join(work, "e2e")], stdout=subprocess.PIPE, text=True, timeout=300)
        summary = r.stdout.strip().split("\n")[-1]
        check(r.returncode == 0 and "flash matches the image" in summary, "update: %s" % summary)
        traced = re.findall(r"^Local  CRC (0x[0-9a-f]+|0)$", r.stdout, re.M)
        check(traced and int(traced[-1], 16) == state["crc"],
              "trace's Local CRC %s, release.json's %#x" % (traced, state["crc"]))

    def signed_from_elf():
        out = os.path.join(work, "signed")
        meta = released(out, "--image", elf_file, "--version", "2.3.5-rc1", "--sign", os.path.join(work, "signer.p12"),
                        "--password-file", os.path.join(work, "password.txt"))
        exe = check_release(out, meta, work, elf_file, "elf", "2.3.5-rc1", True)
        r = subprocess.run(["osslsigncode", "verify", "-in", exe, "-CAfile", os.path.join(work, "ca.pem")],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        check(r.returncode == 0 and "Signature verification: ok" in r.stdout,
              "osslsigncode verify: %s" % r.stdout.strip().split("\n")[-3:])

    def same_bytes_again():
        again = os.path.join(work, "again")
        released(again, "--image", hex_file, "--version", "2.3.4")
        for name in ("firmware_update-2.3.4.exe", "SHA256SUMS"):
            with open(os.path.join(first, name), "rb") as a, open(os.path.join(again, name), "rb") as b:
                check(a.read() == b.read(), "%s differs from the first release's" % name)

    def refusals():
        signing = ["--sign", os.path.join(work, "signer.p12"), "--password-file", os.path.join(work, "wrong.txt")]
        cases = [
            (["--image", os.path.join(work, "missing.hex")], "%s: no such file" % os.path.join(work, "missing.hex")),
            (["--image", work], "%s: not a file" % work),
            (["--image", os.path.join(work, "firmware.img")], "firmware image firmware.img: unknown format: "),
            (["--image", os.path.join(work, "whole.hex")],
             "firmware image whole.hex: lowest loaded address 0x08000000, expected the flash base 0x08004000: "),
            (["--image", hex_file] + signing,
             "cannot open signer.p12 with the password in wrong.txt: wrong password, or not a PKCS#12 file"),
        ]
        for options, want in cases:
            out = os.path.join(work, "refused")
            code, errors = release(out, *(options + ["--version", "2.3.6"]))
            lines = errors.rstrip("\n").split("\n")
            check(code != 0 and len(lines) == 1 and lines[0].startswith("release: " + want),
                  "%s: exit %d, stderr %r; expected 'release: %s'" % (options[1], code, errors, want))
            if os.path.exists(out):
                raise Failure("%s left %s behind" % (options[1], os.listdir(out)))

    step("a release from Intel HEX says what it holds and its sums check", from_hex)
    step("its executable updates the device with the image and traces release.json's CRC", update_with_it)
    step("a signed release from an ELF with debug information verifies against the CA", signed_from_elf)
    step("the same HEX and version again give the same bytes", same_bytes_again)
    step("missing, unknown, refused and unsignable inputs end in one line and no release", refusals)
    print("%d passed, %d failed" % (steps.count(True), steps.count(False)))
    return 0 if all(steps) else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Releases made with scripts/release.sh as an engineer makes them, from the default image as
the firmware build would hand it over:
  - the first, from the main build's image and version, compiled anew without the compiler cache
    in a folder of its own: both executables are the main build's byte for byte (the build is
    reproducible, in whichever folder it ran); SHA256SUMS passes `sha256sum -c`; release.json
    matches both executables (the window tool and the command line for Windows), the image and
    the commit; each executable's resources, read from its PE resource directory, hold the same
    raw image and name it in the same version resource; a whole update with it under Wine (the
    main job) leaves the image in the simulated device's flash and traces release.json's CRC;
  - from an ELF with debug information, signed with a key of a test CA: the signature verifies
    against that CA;
  - two releases at once, of two images and versions, through the compiler cache: each is whole
    and right, and the one of the first release's image and version is that release byte for
    byte;
  - releases that leave a mark: an unchecked image, a name with @WORD@ in it, a repository git
    cannot read, a DIR holding an earlier release;
  - inputs the script must refuse: one line on stderr, beginning "release:", and nothing written
    to the output folder.

  release_test.py WORK_DIR --driver window_driver.exe --devsim devsim --prefix WINE_PREFIX
                  --built WINDOW_EXE CONSOLE_EXE --image IMAGE --version VERSION [--no-image-check]
  (--built: the main build's executables, of --image and --version)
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
import threading
import time
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import e2e  # noqa: E402  (its CRC and zero fill, as the tool computes them)
import pe_resources  # noqa: E402

RELEASE = os.path.join(ROOT, "scripts", "release.sh")
FIRST = "a release compiled anew without the compiler cache is the main build byte for byte; its sums check"
IMAGE = os.path.join(ROOT, "resources", "firmware.bin")
FLASH_BASE = 0x08004000


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def run(*args, cwd=None):
    subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def sha256(path):
    return hashlib.sha256(read(path)).hexdigest()


def start_release(out, args, env=None):
    return subprocess.Popen([RELEASE, "--out", out] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=dict(os.environ, **(env or {})))


def finish_release(process):
    output, errors = process.communicate()
    print(output, end="", flush=True)
    return process.returncode, output, errors


def release(out, *args, env=None):
    return finish_release(start_release(out, args, env))


def released(out, *args, env=None):
    code, output, errors = release(out, *args, env=env)
    check(code == 0, "release.sh %s failed: %s" % (" ".join(args), errors.strip()))
    with open(os.path.join(out, "release.json")) as f:
        return json.load(f), output, errors


def make_inputs(work):
    """The default image as Intel HEX, S-records and an ELF with debug information; another
    image; images the strict reader refuses; a test CA, a code-signing key it certified in a
    PKCS#12 file with its password in another file, and PKCS#12 files that cannot sign."""
    image = read(IMAGE)
    for name, data in (("firmware.bin", image),
                       # another application: the same vector table, a longer tail
                       ("other.bin", image + bytes(range(1, 41))),
                       # linked for the bootloader's address: fails the vector-table check
                       ("linked_low.bin", image[:4] + struct.pack("<I", 0x08000201) + image[8:])):
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)
    for source, output, fmt, base in (("firmware.bin", "firmware.hex", "ihex", FLASH_BASE),
                                      ("firmware.bin", "whole.hex", "ihex", 0x08000000),
                                      ("firmware.bin", "firmware.srec", "srec", FLASH_BASE),
                                      ("other.bin", "other.srec", "srec", FLASH_BASE)):
        run("arm-none-eabi-objcopy", "-I", "binary", "-O", fmt, "--change-addresses", "0x%08x" % base, source,
            output, cwd=work)
    for name in ("fw@CMAKE_COMMAND@.hex", "a;b.hex", "hex_text.bin"):
        shutil.copy(os.path.join(work, "firmware.hex"), os.path.join(work, name))

    with open(os.path.join(work, "firmware.hex")) as f:
        records = f.read().splitlines(True)
    with open(os.path.join(work, "dup.hex"), "w") as f:  # one data record twice, byte for byte
        f.writelines(records[:6] + records[5:])
    with open(os.path.join(work, "truncated.hex"), "w") as f:  # cut after 7 lines: no end record
        f.writelines(records[:7])
    with open(os.path.join(work, "firmware.srec")) as f:
        records = f.read().splitlines(True)
    with open(os.path.join(work, "truncated.srec"), "w") as f:
        f.writelines(r for r in records if r[:2] not in ("S7", "S8", "S9"))

    with open(os.path.join(work, "app.s"), "w") as f:
        f.write('.section .text,"ax",%progbits\n.incbin "firmware.bin"\n'
                '.section .debug_str,"MS",%progbits,1\n.asciz "a debug build\'s information"\n')
    with open(os.path.join(work, "x86.s"), "w") as f:
        f.write('.section .text,"ax",@progbits\n.incbin "firmware.bin"\n')
    with open(os.path.join(work, "app.ld"), "w") as f:
        f.write("SECTIONS { .text 0x08004000 : { *(.text) } }\n")
    run("arm-none-eabi-as", "-g", "-o", "app.o", "app.s", cwd=work)
    run("arm-none-eabi-ld", "-T", "app.ld", "-o", "firmware.elf", "app.o", cwd=work)
    run("as", "--32", "-o", "x86.o", "x86.s", cwd=work)  # a 32-bit x86 ELF at the flash base
    run("ld", "-m", "elf_i386", "-T", "app.ld", "-o", "x86.elf", "x86.o", cwd=work)

    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
        "-days", "30", "-subj", "/CN=Release Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign", cwd=work)
    with open(os.path.join(work, "password.txt"), "w") as f:
        f.write("release test password\n")
    with open(os.path.join(work, "wrong.txt"), "w") as f:
        f.write("not the password\n")
    for name, usage in (("signer", "codeSigning"), ("server", "serverAuth")):
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".csr",
            "-subj", "/CN=Release Test " + name, cwd=work)
        with open(os.path.join(work, name + ".ext"), "w") as f:
            f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=%s\n" % usage)
        run("openssl", "x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", name + ".pem", "-days", "30", "-extfile", name + ".ext", cwd=work)
        run("openssl", "pkcs12", "-export", "-inkey", name + ".key", "-in", name + ".pem", "-certfile", "ca.pem",
            "-out", name + ".p12", "-passout", "file:password.txt", cwd=work)
    run("openssl", "pkcs12", "-export", "-nokeys", "-in", "signer.pem", "-out", "certificate_only.p12",
        "-passout", "file:password.txt", cwd=work)

    os.makedirs(os.path.join(work, "foreign"))
    with open(os.path.join(work, "foreign", "notes.txt"), "w") as f:
        f.write("not a release\n")
    with open(os.path.join(work, "a_file"), "w") as f:
        f.write("not a folder\n")


def check_release(out, meta, image_file, raw, image_format, version, signed=False, checked=True, commit="HEAD"):
    """The release in `out` holds the executable of `raw` (from `image_file`) and `version`, its
    sums and a release.json that says so; returns the executable's path."""
    filled = e2e.zero_filled(raw)
    exe_name = "firmware_update-%s.exe" % version
    console_name = "firmware-update-console-%s.exe" % version
    exe, console = os.path.join(out, exe_name), os.path.join(out, console_name)
    check(sorted(os.listdir(out)) == sorted([exe_name, console_name, "SHA256SUMS", "release.json"]),
          "release folder holds %s" % os.listdir(out))
    sums = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=out, stdout=subprocess.PIPE, text=True)
    check(sums.returncode == 0 and sorted(sums.stdout.splitlines()) == sorted(["%s: OK" % exe_name,
                                                                              "%s: OK" % console_name]),
          "sha256sum -c: %r" % sums.stdout)
    if commit == "HEAD":
        commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "HEAD"], stdout=subprocess.PIPE,
                                text=True).stdout.strip()
    want = {
        "version": version,
        "image": {"file": os.path.basename(image_file), "format": image_format, "size": len(raw),
                  "zero_filled_size": len(filled), "crc16": "0x%04x" % e2e.crc16(filled),
                  "sha256": sha256(image_file), "checked": checked},
        "executable": {"file": exe_name, "size": os.path.getsize(exe), "sha256": sha256(exe), "signed": signed},
        "console_executable": {"file": console_name, "size": os.path.getsize(console), "sha256": sha256(console),
                               "signed": signed},
        "commit": commit,
    }
    got = {k: v for k, v in meta.items() if k != "uncommitted_changes"}
    check(got == want, "release.json:\n%s\nexpected:\n%s" % (json.dumps(got, indent=2), json.dumps(want, indent=2)))
    if commit is None:
        check(meta.get("uncommitted_changes", False) is None, "release.json gives a state for an unknown commit")
    else:
        check(isinstance(meta.get("uncommitted_changes"), bool), "release.json lacks uncommitted_changes")

    # Both executables carry the same image and the same identity.
    numbers = tuple(int(n) for n in (version.split("-")[0].split("+")[0].split(".") + ["0"])[:4])
    comments = "Firmware image %s, %d bytes, CRC %#x%s" % (os.path.basename(image_file), len(raw), e2e.crc16(filled),
                                                         "" if checked else ", NOT CHECKED")
    for name, path in ((exe_name, exe), (console_name, console)):
        found = pe_resources.resources(read(path))
        binfile = found.get((pe_resources.RT_RCDATA, "BINFILE"))
        check(binfile == raw, "%s: BINFILE holds %s bytes, not the raw image"
              % (name, len(binfile) if binfile else "no"))
        info = pe_resources.version_info(found[(pe_resources.RT_VERSION, 1)])
        got = (info["FILEVERSION"], info["PRODUCTVERSION"], info["strings"].get("FileVersion"),
               info["strings"].get("ProductVersion"), info["strings"].get("Comments"))
        check(got == (numbers, numbers, version, version, comments),
              "%s: version resource %s, expected %s" % (name, got, (numbers, numbers, version, version, comments)))
    return exe


def main():
    p = argparse.ArgumentParser()
    p.add_argument("work")
    p.add_argument("--driver", required=True)
    p.add_argument("--devsim", required=True)
    p.add_argument("--prefix", required=True)
    p.add_argument("--built", nargs=2, required=True, metavar=("WINDOW_EXE", "CONSOLE_EXE"))
    p.add_argument("--image", required=True)
    p.add_argument("--version", required=True)
    p.add_argument("--no-image-check", action="store_true")
    args = p.parse_args()
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    make_inputs(work)
    image = read(IMAGE)
    path = lambda name: os.path.join(work, name)  # noqa: E731
    hex_file = path("firmware.hex")
    passed, failed = [], []
    # The steps run a few at once (release.sh allows it), each with folders of its own: their
    # builds share the compiler cache, and their waits (configure, Wine) overlap. The first
    # release goes first; a step that uses it waits for it, and does what it can before.
    steps = []
    first_done = threading.Event()

    def with_first():
        first_done.wait()
        check("exe" in state, "no first release")

    def run_step(name, action):
        started = time.monotonic()
        try:
            action()
            passed.append(name)
            print("PASS %s (%.1f s)" % (name, time.monotonic() - started), flush=True)
        except (Failure, subprocess.CalledProcessError, OSError, KeyError, ValueError) as e:
            failed.append(name)
            print("FAIL %s (%.1f s): %s" % (name, time.monotonic() - started, e), flush=True)

    def step(name, action):
        steps.append((name, action))

    first = path("first")
    state = {}

    # The main build's image, as the first release takes it (it compiles in the raw image).
    first_image, first_version = os.path.abspath(args.image), args.version
    first_options = ["--no-image-check"] if args.no_image_check else []

    def reproduced():
        try:
            # Every object compiled anew: objects from the cache could be the main build's own.
            meta, _, errors = released(first, "--image", first_image, "--version", first_version, *first_options,
                                       env={"CCACHE_DISABLE": "1"})
            check(errors == "" or args.no_image_check, "stderr %r" % errors)
            raw = read(first_image)
            check(first_image.endswith(".bin"), "the main build's image %s is not a raw binary" % first_image)
            state["exe"] = check_release(first, meta, first_image, raw, "binary", first_version,
                                         checked=not args.no_image_check)
            state["crc"] = int(meta["image"]["crc16"], 16)
            for built, name in ((args.built[0], "firmware_update-%s.exe" % first_version),
                                (args.built[1], "firmware-update-console-%s.exe" % first_version)):
                again = os.path.join(first, name)
                check(read(built) == read(again), "%s differs from the main build's %s" % (again, built))
                print("reproducible: %s: %s, %d bytes, built twice" % (os.path.basename(built), sha256(built),
                                                                      os.path.getsize(built)), flush=True)
        finally:
            first_done.set()

    def update_with_it():
        # The Wine prefix (new: it takes a while) is made ready while the release is built.
        e2e_py = os.path.join(ROOT, "tests", "e2e", "e2e.py")
        try:
            run("python3", e2e_py, "env", "--prefix", args.prefix)
            with_first()
        except (Failure, subprocess.CalledProcessError):
            run("python3", e2e_py, "stop", "--prefix", args.prefix)
            raise
        r = subprocess.run(["python3", e2e_py, "update", "--tool", state["exe"],
                            "--driver", args.driver, "--devsim", args.devsim, "--prefix", args.prefix,
                            "--out", path("e2e")], stdout=subprocess.PIPE, text=True, timeout=300)
        summary = r.stdout.strip().split("\n")[-1]
        check(r.returncode == 0 and "flash matches the image" in summary, "update: %s" % summary)
        traced = re.findall(r"^Local  CRC (0x[0-9a-f]+|0)$", r.stdout, re.M)
        check(traced and int(traced[-1], 16) == state["crc"],
              "trace's Local CRC %s, release.json's %#x" % (traced, state["crc"]))

    def signed_from_elf():
        out = path("signed")
        meta, _, _ = released(out, "--image", path("firmware.elf"), "--version", "2.3.5-rc1",
                              "--sign", path("signer.p12"), "--password-file", path("password.txt"))
        exe = check_release(out, meta, path("firmware.elf"), image, "elf", "2.3.5-rc1", signed=True)
        r = subprocess.run(["osslsigncode", "verify", "-in", exe, "-CAfile", path("ca.pem")],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        check(r.returncode == 0 and "Signature verification: ok" in r.stdout,
              "osslsigncode verify: %s" % r.stdout.strip().split("\n")[-3:])

    def two_at_once():
        again, other = path("again"), path("other")
        runs = [start_release(again, ["--image", first_image, "--version", first_version] + first_options),
                start_release(other, ["--image", path("other.srec"), "--version", "2.4.0"])]
        results = [finish_release(r) for r in runs]
        for code, _, errors in results:
            check(code == 0, "a release failed: %s" % errors.strip())
        folders = [re.findall(r"^release: building .* in (\S+)$", output, re.M) for _, output, _ in results]
        check(len(folders[0]) == 1 and folders[0] != folders[1], "build folders %s" % folders)
        exes = []
        for out, image_file, raw, image_format, version in ((again, first_image, read(first_image), "binary",
                                                             first_version),
                                                            (other, path("other.srec"), read(path("other.bin")),
                                                             "srec", "2.4.0")):
            with open(os.path.join(out, "release.json")) as f:
                exes.append(check_release(out, json.load(f), image_file, raw, image_format, version,
                                          checked=not (out == again and args.no_image_check)))
        check(read(exes[0]) != read(exes[1]), "the two executables are the same")
        with_first()
        for name in ("firmware_update-%s.exe" % first_version, "firmware-update-console-%s.exe" % first_version,
                     "SHA256SUMS"):
            check(read(os.path.join(first, name)) == read(os.path.join(again, name)),
                  "%s differs from the first release's" % name)

    step(FIRST, reproduced)
    step("its executable updates the device with the image and traces release.json's CRC", update_with_it)
    step("a signed release from an ELF with debug information verifies against the CA", signed_from_elf)
    step("two releases at once give two right, different executables; the first's image and version, the same bytes",
         two_at_once)

    # Releases that leave a mark: name, image, raw bytes, format, version, options, environment,
    # whether DIR holds the first release already, what release.json gives, and the lines stdout
    # must hold and stderr's lines must begin with.
    replaced = path("replaced")
    dubious = {"GIT_TEST_ASSUME_DIFFERENT_OWNER": "1"}  # git's own switch for "dubious ownership"
    marked = [
        ("an unchecked image is NOT CHECKED in Comments and release.json", "linked_low.bin",
         read(path("linked_low.bin")), "binary", "2.3.7", ["--no-image-check"], None, False, dict(checked=False), [],
         ["release: WARNING: the image check was skipped (--no-image-check): linked_low.bin was embedded unchecked"]),
        ("an image name with @WORD@ in it reaches Comments as it is", "fw@CMAKE_COMMAND@.hex", image, "ihex",
         "2.3.8", [], None, False, {}, [], []),
        ("a repository git cannot read gives an unknown commit and state, with a warning", "firmware.hex", image,
         "ihex", "2.3.9", [], dubious, False, dict(commit=None), [],
         ["release: WARNING: git cannot read the repository (fatal: detected dubious ownership in repository at "]),
        ("an earlier release in DIR is replaced, and the script says so", "firmware.hex", image, "ihex", "2.4.1", [],
         None, True, {}, ["release: removing the earlier release in %s: SHA256SUMS firmware-update-console-%s.exe "
                    "firmware_update-%s.exe release.json"
                    % (replaced, first_version, first_version)], []),
    ]
    for name, image_name, raw, image_format, version, options, env, over_first, expected, said, warned in marked:
        def mark(image_name=image_name, raw=raw, image_format=image_format, version=version, options=options,
                 env=env, over_first=over_first, expected=expected, said=said, warned=warned):
            out = path(version)
            if over_first:
                out = replaced
                with_first()
                shutil.copytree(first, out)
            meta, output, errors = released(out, "--image", path(image_name), "--version", version, *options, env=env)
            check_release(out, meta, path(image_name), raw, image_format, version, **expected)
            for line in said:
                check(line in output.split("\n"), "stdout lacks %r" % line)
            lines = errors.rstrip("\n").split("\n") if errors else []
            check(len(lines) == len(warned) and all(a.startswith(b) for a, b in zip(lines, warned)),
                  "stderr %r, expected lines beginning %s" % (errors, warned))
        step(name, mark)

    # Refusals: options, what stderr's one line begins with ("release: " before it), words the
    # rest of the line must hold, and the output folder (new unless given).
    signing = ["--sign", path("signer.p12"), "--password-file", path("password.txt")]
    refused = [
        ("a missing image", ["--image", path("missing.hex")], "%s: no such file" % path("missing.hex"), [], None),
        ("a folder for an image", ["--image", work], "%s: not a file" % work, [], None),
        ("HEX text named .bin", ["--image", path("hex_text.bin")],
         "firmware image hex_text.bin: named .bin (raw binary), but the file is plainly Intel HEX text", [], None),
        ("an image of the whole flash", ["--image", path("whole.hex")],
         "firmware image whole.hex: line 2: data at 0x08000000 lies below the flash base 0x08004000", [], None),
        ("a ';' in the image's name", ["--image", path("a;b.hex")],
         "firmware image a;b.hex: its path holds a ';', which CMake takes for a list separator", [], None),
        ("a version with a leading zero", ["--image", hex_file, "--version", "010.2.3"],
         "firmware version 010.2.3: a number with a leading zero would be read as octal", [], None),
        ("a version without three numbers", ["--image", hex_file, "--version", "2.3"],
         "firmware version 2.3: expected MAJOR.MINOR.PATCH", [], None),
        ("a version too long for a file name", ["--image", hex_file, "--version", "1.0.0-" + "x" * 240],
         "version of 246 characters: too long for the file name firmware-update-console-VERSION.exe", [], None),
        ("a wrong password", ["--image", hex_file, "--sign", path("signer.p12"), "--password-file", path("wrong.txt")],
         "cannot open signer.p12 with the password in wrong.txt: wrong password, or not a PKCS#12 file", [], None),
        ("a PKCS#12 file without a private key",
         ["--image", hex_file, "--sign", path("certificate_only.p12"), "--password-file", path("password.txt")],
         "certificate_only.p12 holds no private key", [], None),
        ("a certificate not for code signing",
         ["--image", hex_file, "--sign", path("server.p12"), "--password-file", path("password.txt")],
         "the certificate in server.p12 (CN = Release Test server) is not for code signing", [], None),
        # osslsigncode's own words differ between versions (2.9: "HTTP failure: Failed to get data
        # from URL", after a blank line; Debian 12's 2.5: "CURL failure: Couldn't connect to server URL").
        ("a signing failure whose output begins with a blank line", ["--image", hex_file, "--timestamp",
                                                                     "http://127.0.0.1:9/"] + signing,
         "cannot sign with signer.p12: ", [" failure: ", " http://127.0.0.1:9/"], None),
        ("a DIR holding files of no release", ["--image", hex_file],
         "--out %s holds notes.txt, which no release of ours wrote" % path("foreign"), [], path("foreign")),
        ("a DIR that is a file", ["--image", hex_file], "--out %s is not a folder" % path("a_file"), [],
         path("a_file")),
        ("a HEX file with one data record twice", ["--image", path("dup.hex")],
         "firmware image dup.hex: ", ["also written by"], None),
        ("a HEX file without its end-of-file record", ["--image", path("truncated.hex")],
         "firmware image truncated.hex: ", ["without an end"], None),
        ("an S-record file without S7, S8 or S9", ["--image", path("truncated.srec")],
         "firmware image truncated.srec: ", ["without an end"], None),
        ("a 32-bit x86 ELF at the flash base", ["--image", path("x86.elf")],
         "firmware image x86.elf: ", ["not a 32-bit little-endian Arm ELF"], None),
    ]
    for number, (name, options, want, words, out) in enumerate(refused):
        def refuse(options=options, want=want, words=words, out=out, number=number):
            if out is None:
                out = path("refused-%d" % number)
                shutil.rmtree(out, ignore_errors=True)
            before = sorted(os.listdir(out)) if os.path.isdir(out) else read(out) if os.path.exists(out) else None
            if "--version" not in options:
                options = options + ["--version", "2.3.6"]
            code, _, errors = release(out, *options)
            lines = errors.rstrip("\n").split("\n")
            check(code != 0 and len(lines) == 1 and lines[0].startswith("release: " + want)
                  and all(w in lines[0] for w in words),
                  "exit %d, stderr %r; expected one line 'release: %s...'%s"
                  % (code, errors, want, "".join(" with %r" % w for w in words)))
            after = sorted(os.listdir(out)) if os.path.isdir(out) else read(out) if os.path.exists(out) else None
            check(after == before, "the output folder held %s and holds %s" % (before, after))
        step("refused: " + name, refuse)

    with ThreadPoolExecutor(max_workers=3) as pool:
        for name, action in steps:
            pool.submit(run_step, name, action)
    print("%d passed, %d failed" % (len(passed), len(failed)))
    return 0 if not failed else 1


if __name__ == "__main__":
    sys.exit(main())

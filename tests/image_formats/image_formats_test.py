#!/usr/bin/env python3
"""The firmware image in every format the build reads, through cmake/FirmwareImage.cmake as both
builds include it (here in the small probe project beside this file): each format of one test
application gives the same raw bytes as GNU objcopy makes of it (an oracle independent of our
reader) and the same identity line, and each wrong image is refused with one line that says why.

  image_formats_test.py WORK_DIR
"""
import os
import shutil
import signal
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FLASH_BASE = 0x08004000
BLOCK_SIZE = 1024

# The test application: a vector table and code in .text, constants 0x800 on (a gap of zeros
# between), initialised data stored in flash after them but run from SRAM, .bss, and debug
# information, which is not loaded. Each goes into a loadable segment of its own.
ASSEMBLY = """
    .section .text,"ax",%progbits
    .incbin "text.bin"
    .section .rodata,"a",%progbits
    .incbin "rodata.bin"
    .section .data,"aw",%progbits
    .incbin "data.bin"
    .section .bss,"aw",%nobits
    .space 512
    .section .debug_str,"MS",%progbits,1
    .asciz "debug information of a debug build, never loaded"
"""
LINKER_SCRIPT = """
MEMORY { FLASH (rx) : ORIGIN = 0x08004000, LENGTH = 496K  RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 20K }
PHDRS { text PT_LOAD; rodata PT_LOAD; data PT_LOAD; bss PT_LOAD; }
SECTIONS {
  .text : { *(.text) } > FLASH :text
  .rodata ORIGIN(FLASH) + 0x800 : { *(.rodata) } > FLASH :rodata
  .data : { *(.data) } > RAM %s :data
  .bss : { *(.bss) } > RAM :bss
}
"""


def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def pattern(length, seed):
    return bytes((seed + 7 * i + (i >> 8)) & 0xFF for i in range(length))


def hex_record(address, rtype, data):
    """One Intel HEX record with its checksum, and a line end."""
    fields = bytes([len(data), address >> 8 & 0xFF, address & 0xFF, rtype]) + data
    return b":" + (fields + bytes([-sum(fields) & 0xFF])).hex().upper().encode() + b"\r\n"


def application(reset_vector=FLASH_BASE + 0x101):
    text = bytearray(pattern(0x400, 1))
    struct.pack_into("<2I", text, 0, 0x20005000, reset_vector)
    return bytes(text), pattern(0x12C, 2), pattern(16, 3)


def run(*args, cwd=None):
    subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.DEVNULL)


def make_images(work):
    """Writes the application in every format; returns its raw bytes."""
    text, rodata, data = application()
    for name, content in (("text.bin", text), ("rodata.bin", rodata), ("data.bin", data)):
        with open(os.path.join(work, name), "wb") as f:
            f.write(content)
    with open(os.path.join(work, "app.s"), "w") as f:
        f.write(ASSEMBLY)
    for elf, placement in (("app.elf", "AT > FLASH"), ("sram.elf", "")):
        with open(os.path.join(work, "app.ld"), "w") as f:
            f.write(LINKER_SCRIPT % placement)
        run("arm-none-eabi-as", "-o", "app.o", "app.s", cwd=work)
        run("arm-none-eabi-ld", "-T", "app.ld", "-o", elf, "app.o", cwd=work)
    shutil.copy(os.path.join(work, "app.elf"), os.path.join(work, "app.axf"))
    for out, bfd in (("app.hex", "ihex"), ("app.ihex", "ihex"), ("APP.HEX", "ihex"), ("app.srec", "srec"),
                     ("app.s19", "srec"), ("app.s28", "srec"), ("app.s37", "srec"), ("app.mot", "srec"),
                     ("app.bin", "binary")):
        run("arm-none-eabi-objcopy", "-O", bfd, "app.elf", out, cwd=work)
    raw = text + bytes(0x800 - len(text)) + rodata + data
    # The oracle: what GNU objcopy makes of each file, with the gaps filled with zeros.
    for name, bfd in (("app.elf", "elf32-littlearm"), ("app.hex", "ihex"), ("app.srec", "srec")):
        run("arm-none-eabi-objcopy", "-I", bfd, "-O", "binary", "--gap-fill", "0x00", name, name + ".objcopy",
            cwd=work)

    low = bytearray(raw)
    struct.pack_into("<I", low, 4, 0x08000201)
    write(work, "linked_low.bin", bytes(low))
    run("arm-none-eabi-objcopy", "-I", "binary", "-O", "ihex", "--change-addresses", "0x08000000", "app.bin",
        "whole.hex", cwd=work)
    # Record 3's checksum one off.
    with open(os.path.join(work, "app.hex"), "rb") as f:
        lines = f.read().split(b"\n")
    record = lines[2].rstrip(b"\r")
    lines[2] = record[:-2] + b"%02X" % ((int(record[-2:], 16) + 1) & 0xFF) + b"\r"
    write(work, "bad_checksum.hex", b"\n".join(lines))
    # The faults objcopy let through: a record twice, a file cut short, data after the end.
    with open(os.path.join(work, "app.hex"), "rb") as f:
        hex_lines = f.read().splitlines(keepends=True)
    with open(os.path.join(work, "app.srec"), "rb") as f:
        srec_lines = f.read().splitlines(keepends=True)
    write(work, "repeated.hex", b"".join(hex_lines[:6] + hex_lines[5:]))
    write(work, "repeated.srec", b"".join(srec_lines[:6] + srec_lines[5:]))
    write(work, "cut.hex", b"".join(hex_lines[:7]))
    write(work, "cut.srec", b"".join(srec_lines[:-1]))
    write(work, "after_end.hex", b"".join(hex_lines + hex_lines[5:6]))
    write(work, "hex_text.bin", b"".join(hex_lines))
    with open(os.path.join(work, "app.elf"), "rb") as f:
        elf = bytearray(f.read())
    x86 = bytearray(elf)
    struct.pack_into("<H", x86, 18, 3)
    write(work, "x86.elf", bytes(x86))
    big = bytearray(elf)
    big[5] = 2
    struct.pack_into(">H", big, 18, 40)
    write(work, "big_endian.elf", bytes(big))
    write(work, "empty.bin", b"")
    write(work, "eof_only.hex", b":00000001FF\r\n")
    write(work, "app.img", raw)
    write(work, "firmware", b"".join(hex_lines))
    shutil.copy(shutil.which("true"), os.path.join(work, "host.elf"))
    # Records of 255 data bytes, the longest there are (objcopy writes 16 or 32, reads any).
    long_records = [hex_record(0, 4, struct.pack(">H", FLASH_BASE >> 16))]
    long_records += [hex_record((FLASH_BASE + at) & 0xFFFF, 0, raw[at:at + 255]) for at in range(0, len(raw), 255)]
    write(work, "long.hex", b"".join(long_records + [hex_record(0, 1, b"")]))
    run("arm-none-eabi-objcopy", "-I", "ihex", "-O", "binary", "--gap-fill", "0x00", "long.hex", "long.hex.objcopy",
        cwd=work)
    # Both kinds of address record: objcopy adds a 02 base to a 04 base (its raw image would start
    # at 0x08008000), where a reader that takes the last one puts the data at 0x08004000.
    write(work, "segment_too.hex", hex_record(0, 2, b"\x04\x00") + b"".join(hex_lines))
    write(work, "segment_zero.hex", hex_record(0, 2, b"\x00\x00") + b"".join(hex_lines))
    # HEX text named .bin behind a byte-order mark, or a comment.
    write(work, "bom_hex.bin", b"\xef\xbb\xbf" + b"".join(hex_lines))
    write(work, "commented_hex.bin", b"; app.hex of app.elf\r\n" + b"".join(hex_lines))
    # One byte more, at 0x08084000: the first past a flash of 512 KiB.
    write(work, "past_flash.hex", b"".join(hex_lines[:-1]) + hex_record(0, 4, b"\x08\x08") + hex_record(0x4000, 0, b"\x01") +
          hex_lines[-1])
    os.mkfifo(os.path.join(work, "fifo.hex"))
    os.symlink("loop.hex", os.path.join(work, "loop.hex"))
    return raw


def hex_lines_of(work):
    with open(os.path.join(work, "app.hex"), "rb") as f:
        return f.read().splitlines()


def write(work, name, content):
    with open(os.path.join(work, name), "wb") as f:
        f.write(content)


def configure(work, image, check="ON", version="1.0.0", flash="512K"):
    """Configures the probe with one image; returns (ok, output, refusal line). A configure that
    hangs is stopped with all it started after 120 s, and counts as refused with "hung"."""
    with subprocess.Popen(["cmake", "-S", HERE, "-B", os.path.join(work, "probe"), "-DFIRMWARE_IMAGE=" + image,
                           "-DFIRMWARE_IMAGE_CHECK=" + check, "-DFIRMWARE_VERSION=" + version,
                           "-DFIRMWARE_FLASH_SIZE=" + flash],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True) as p:
        try:
            output, _ = p.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.communicate()
            return False, "", "hung"
    lines = output.split("\n")
    refusal = None
    for n, line in enumerate(lines[:-1]):
        if line.startswith("CMake Error"):
            refusal = lines[n + 1].strip()
            break
    return p.returncode == 0, output, refusal


def probe_results(work):
    with open(os.path.join(work, "probe", "probe.txt")) as f:
        raw_path, line = f.read().split("\n")[:2]
    with open(raw_path, "rb") as f:
        return f.read(), line


def main():
    work = os.path.abspath(sys.argv[1])
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    raw = make_images(work)
    filled = raw + bytes(-len(raw) % BLOCK_SIZE)
    last = FLASH_BASE + len(raw) - 1
    failures = []
    passed = 0

    def verdict(name, problem):
        nonlocal passed
        if problem:
            failures.append(name)
            print("FAIL %s: %s" % (name, problem))
        else:
            passed += 1
            print("PASS %s" % name)

    oracle = {}
    for name in ("app.elf", "app.hex", "app.srec", "long.hex"):
        with open(os.path.join(work, name + ".objcopy"), "rb") as f:
            oracle[name] = f.read()
    verdict("objcopy makes the application of its ELF, HEX and S-records",
            None if all(o == raw for o in oracle.values()) else "objcopy's bytes differ from the application's")
    for name in ("app.bin", "app.hex", "app.ihex", "APP.HEX", "app.srec", "app.s19", "app.s28", "app.s37",
                 "app.mot", "app.elf", "app.axf", "app.img", "firmware", "long.hex"):
        ok, output, refusal = configure(work, os.path.join(work, name))
        problem = None
        if not ok:
            problem = "refused: %s" % refusal
        else:
            embedded, line = probe_results(work)
            want = "Firmware image %s, %d bytes, CRC %#x" % (name, len(raw), crc16(filled))
            if embedded != oracle["app.elf"]:
                problem = "raw image of %d bytes differs from objcopy's %d" % (len(embedded), len(oracle["app.elf"]))
            elif line != want:
                problem = "line %r, expected %r" % (line, want)
        verdict("%s gives objcopy's raw application" % name, problem)

    refused = [
        ("whole.hex", "ON", "firmware image whole.hex: line 2: data at 0x08000000 lies below the flash base "
                            "0x08004000"),
        ("bad_checksum.hex", "ON", "firmware image bad_checksum.hex: line 3: checksum 0x"),
        ("linked_low.bin", "ON", "firmware image linked_low.bin: reset vector 0x08000201 is outside the image at "
                                 "0x08004000..0x%08x: is it linked for 0x08004000?" % last),
        ("sram.elf", "ON", "firmware image sram.elf: segment 2: data at 0x20000000..0x2000000f would make the image "
                           "span more than 16 MiB from the flash base 0x08004000: is a section placed outside flash?"),
        ("host.elf", "ON", "firmware image host.elf: not a 32-bit little-endian Arm ELF: it is a 64-bit "
                           "little-endian x86-64 ELF"),
        ("x86.elf", "OFF", "firmware image x86.elf: not a 32-bit little-endian Arm ELF: it is a 32-bit "
                           "little-endian x86 ELF"),
        ("big_endian.elf", "OFF", "firmware image big_endian.elf: not a 32-bit little-endian Arm ELF: it is a "
                                  "32-bit big-endian Arm ELF"),
        ("repeated.hex", "OFF", "firmware image repeated.hex: line 7: address 0x08004040 is also written by line 6"),
        ("repeated.srec", "OFF", "firmware image repeated.srec: line 7: address 0x08004040 is also written by line 6"),
        ("cut.hex", "OFF", "firmware image cut.hex: line 7: the file ends without an end-of-file record"),
        ("cut.srec", "OFF", "firmware image cut.srec: line "),
        ("after_end.hex", "OFF", "firmware image after_end.hex: line "),
        ("hex_text.bin", "OFF", "firmware image hex_text.bin: named .bin (raw binary), but the file is plainly Intel "
                                "HEX text: give it the name of its format"),
        ("empty.bin", "OFF", "firmware image empty.bin: the image is empty"),
        ("eof_only.hex", "ON", "firmware image eof_only.hex: no data records"),
        ("missing.hex", "ON", "firmware image %s: no such file" % os.path.join(work, "missing.hex")),
        ("segment_too.hex", "OFF", "firmware image segment_too.hex: line 1: extended segment address 0x0400 (type 02) "
                                   "cannot reach the flash base 0x08004000: use extended linear address records "
                                   "(type 04)"),
        ("segment_zero.hex", "OFF", "firmware image segment_zero.hex: line 2: an extended linear address record "
                                    "(type 04) after the extended segment address record of line 1: readers place "
                                    "such a file differently; use type 04 records alone"),
        ("bom_hex.bin", "OFF", "firmware image bom_hex.bin: named .bin (raw binary), but the file is plainly Intel "
                               "HEX text: give it the name of its format"),
        ("commented_hex.bin", "OFF", "firmware image commented_hex.bin: named .bin (raw binary), but the file is "
                                     "plainly Intel HEX text: give it the name of its format"),
        ("past_flash.hex", "OFF", "firmware image past_flash.hex: line %d: data at 0x08084000..0x08084000 lies past "
                                  "the end of the flash at 0x08084000 (512 KiB from 0x08004000)"
         % (len(hex_lines_of(work)) + 1)),
        # Nothing must wait on a FIFO (opening one with no writer never returns).
        ("fifo.hex", "ON", "firmware image fifo.hex: not a regular file"),
        ("loop.hex", "ON", "firmware image loop.hex: cannot open it: Too many levels of symbolic links"),
    ]
    for name, check, want in refused:
        ok, output, refusal = configure(work, os.path.join(work, name), check)
        problem = None
        if ok:
            problem = "accepted"
        elif refusal is None or not refusal.startswith(want) or (
                name.startswith(("cut.srec", "after_end")) and not refusal.endswith(
                    ("without an end record (S7, S8 or S9)", "a record after the end-of-file record"))):
            problem = "refused with %r, expected %r" % (refusal, want)
        verdict("%s is refused%s" % (name, " even unchecked" if check == "OFF" else ""), problem)

    # Why a file with both kinds of address record is refused: objcopy adds the two bases.
    run("arm-none-eabi-objcopy", "-I", "ihex", "-O", "srec", "segment_too.hex", "segment_too.srec", cwd=work)
    with open(os.path.join(work, "segment_too.srec")) as f:
        first = [line for line in f.read().split() if line.startswith("S3")][0]
    verdict("objcopy places segment_too.hex at 0x08008000",
            None if int(first[4:12], 16) == 0x08008000 else "at %s" % first[4:12])

    # The flash's end is a build setting: the image must end inside it.
    flash_cases = [
        ("past_flash.hex", "1M", None),
        ("app.hex", "0x800", "firmware image app.hex: line %d: data at 0x08004800..0x0800480f lies past the end of "
                             "the flash at 0x08004800 (2 KiB from 0x08004000)"
         % ([line[3:7] for line in hex_lines_of(work)].index(b"4800") + 1)),
        ("app.bin", "2K", "firmware image app.bin: the image is %d bytes, more than the flash's 2 KiB from "
                          "0x08004000" % len(raw)),
        ("app.hex", "12", "flash size 12 (FIRMWARE_FLASH_SIZE): give whole kilobytes from 1K to 16M"),
        ("app.hex", "17M", "flash size 17M (FIRMWARE_FLASH_SIZE): give whole kilobytes from 1K to 16M"),
        ("app.hex", "lots", "flash size lots (FIRMWARE_FLASH_SIZE): give whole kilobytes from 1K to 16M"),
    ]
    for name, flash, want in flash_cases:
        ok, output, refusal = configure(work, os.path.join(work, name), "OFF", flash=flash)
        problem = None
        if want is None and not ok:
            problem = "refused: %s" % refusal
        elif want is not None and (ok or refusal is None or not refusal.startswith(want)):
            problem = "accepted" if ok else "refused with %r, expected %r" % (refusal, want)
        verdict("%s with a flash of %s is %s" % (name, flash, "accepted" if want is None else "refused"), problem)

    ok, output, refusal = configure(work, os.path.join(work, "linked_low.bin"), "OFF")
    problem = None
    if not ok:
        problem = "refused: %s" % refusal
    elif "CMake Warning" not in output or "FIRMWARE_IMAGE_CHECK is OFF" not in output:
        problem = "no warning that the check was skipped"
    elif probe_results(work)[0][4:8] != struct.pack("<I", 0x08000201):
        problem = "not the image given"
    verdict("an unchecked image is embedded with a warning", problem)

    ok, output, refusal = configure(work, os.path.join(work, "app.hex"), version="2.3.4-rc1")
    problem = None
    identity = ""
    if ok:
        with open(os.path.join(work, "probe", "embedded", "firmware_identity.h")) as f:
            identity = f.read()
    want = ["#define FIRMWARE_VERSION_NUMBERS 2, 3, 4, 0", '#define FIRMWARE_VERSION_TEXT "2.3.4-rc1"',
            '#define FIRMWARE_IMAGE_TEXT "Firmware image app.hex, %d bytes, CRC %#x"' % (len(raw), crc16(filled))]
    if not ok:
        problem = "refused: %s" % refusal
    elif not all(line in identity.split("\n") for line in want):
        problem = "identity header:\n%s" % identity
    verdict("the version resource gets the release version and the image's line", problem)

    ok, output, refusal = configure(work, os.path.join(work, "app.hex"), version="2.3")
    verdict("a version without three numbers is refused",
            "accepted" if ok else None if refusal.startswith("firmware version 2.3: expected") else refusal)

    print("%d passed, %d failed" % (passed, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

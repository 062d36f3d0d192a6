// The SHA-256 of a unit's record against the published vectors and the padding's edges: a
// message that fills a block's last bytes before the length needs a second block.
#include <gtest/gtest.h>

#include <string>

#include "sha256.h"

// One known-answer row: a name that labels a failure, the bytes to hash, and the expected digest
// as 64 lowercase hex characters compared exactly.
struct sha256_case {
    const char *name;
    std::string message;
    const char *digest;
};

TEST(Sha256, MatchesTheKnownVectors)
{
    // The 55-, 56-, 63- and 64-byte rows bracket the padding: 55 bytes plus the 0x80 byte plus the
    // 8-byte length make exactly 64, one block, while 56 + 1 + 8 = 65 pushes the length into a
    // second block.
    const sha256_case cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"896 bits",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopq"
         "rstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"55 bytes: the length fits the block", std::string(55, 'a'),
         "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {"56 bytes: the length needs a second block", std::string(56, 'a'),
         "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {"63 bytes", std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {"64 bytes: one whole block", std::string(64, 'a'),
         "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    };
    // EXPECT_STREQ does not stop the test, so every row is checked even after one fails.
    for (const sha256_case &c : cases) {
        // EXPECT_STREQ reads this as a null-terminated string, so the 64 digits and the terminator
        // must fit.
        char hex[SHA256_HEX_CAPACITY];
        // The length comes from size(), so the empty row hashes zero bytes.
        sha256_hex(reinterpret_cast<const uint8_t *>(c.message.data()), c.message.size(), hex);
        EXPECT_STREQ(hex, c.digest) << c.name;
    }
}

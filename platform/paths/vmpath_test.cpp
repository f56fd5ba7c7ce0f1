// Relocation of absolute paths under VALMORA_ROOT.
#include "vmpath.h"

#include <gtest/gtest.h>
#include <cstdlib>

// Runs vm_path and vm_pathbuf under different values of VALMORA_ROOT and checks that both give the
// same relocated path, and that vm_pathbuf reports a result too long for its buffer.
TEST(VmPath, RelocatesOnlyAbsolutePathsUnderTheRoot)
{
    // A null root leaves the variable unset. "/tmp/x//" loses both slashes and "/" counts as no
    // root, so neither puts a doubled slash in the result.
    struct Row { const char *root; const char *in; const char *out; } rows[] = {
        {nullptr, "/home/mail/#queue", "/home/mail/#queue"},
        {"", "/var/run/mail", "/var/run/mail"},
        {"/tmp/x", "/home/mail/#queue", "/tmp/x/home/mail/#queue"},
        {"/tmp/x/", "/tmp/.smtp.lock", "/tmp/x/tmp/.smtp.lock"},
        {"/tmp/x//", "/opt/valmora/mail/zad.conf", "/tmp/x/opt/valmora/mail/zad.conf"},
        {"/", "/home/mail", "/home/mail"},
        {"/tmp/x", "relative/file", "relative/file"},
    };
    for (const auto &r : rows) {
        if (r.root)
            setenv("VALMORA_ROOT", r.root, 1);
        else
            unsetenv("VALMORA_ROOT");
        EXPECT_EQ(vm_path(r.in), r.out) << (r.root ? r.root : "(unset)") << " " << r.in;
        char buf[64];
        ASSERT_EQ(vm_pathbuf(r.in, buf, sizeof buf), 0);
        EXPECT_STREQ(buf, r.out);
    }
    unsetenv("VALMORA_ROOT");
}

TEST(VmPath, TooSmallBufferIsAnError)
{
    setenv("VALMORA_ROOT", "/a/rather/long/root/folder", 1);
    // Root and path need 26 + 10 characters and a terminator; "/home/mail" alone would fit in 16
    // bytes.
    char buf[16];
    EXPECT_EQ(vm_pathbuf("/home/mail", buf, sizeof buf), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_STREQ(buf, "");
    EXPECT_STREQ(vm_root(), "/a/rather/long/root/folder");
    unsetenv("VALMORA_ROOT");
}

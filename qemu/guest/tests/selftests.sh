# The kernel's efivarfs selftests (tools/testing/selftests/efivarfs of the kernel's source),
# unchanged, against the driver.
cd /selftests/efivarfs || exit 1
bash ./efivarfs.sh

// The product library. Its exported functions are those declared with default visibility in the public
// headers; everything else stays inside.
namespace qv {
// Keeps the product a valid shared object while no interface function is linked into it.
[[maybe_unused]] static const char kLibraryName[] = "qvtoken";
}

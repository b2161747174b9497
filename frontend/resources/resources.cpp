// The resources are registered by the object files qt_add_resources adds beside this library;
// this unit only gives the library a source of its own.
namespace shelvix_resources_anchor {}

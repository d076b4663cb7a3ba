// Included before every file of the fuzz build (clang 16). libstdc++ 12 offers <expected> only
// where __cpp_concepts says 202002L; clang 16 has what that header needs (conditionally trivial
// special members) but still reports 201907L, so the value is raised here, for this macro alone.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wbuiltin-macro-redefined"
#pragma clang diagnostic ignored "-Wmacro-redefined"
#undef __cpp_concepts
#define __cpp_concepts 202002L
#pragma clang diagnostic pop

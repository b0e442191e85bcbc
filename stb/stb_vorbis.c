// stb_vorbis ships as one file holding declarations and implementation; compiled here only.
#include <stb_vorbis.h>

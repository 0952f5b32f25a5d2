#include "wavl/common/value.h"
#include "wavl/elf/elf_reader.h"
  #  include "wavl/backend/asm_commands.h"

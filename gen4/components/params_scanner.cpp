// The script scanner and the engine form of a parameter list.
#include <stdexcept>

#include "gen4/components/params.h"
#include "gen4/support/field_descriptor.h"

namespace varnok4 {

void TVARNOKParams::ParseSQL(const std::string& Text, int32_t& Position, int32_t& Line, int32_t& Column,
                             int32_t& StartLine, int32_t& StartColumn, bool CreateParams,
                             std::string& StatementText) {
    throw std::logic_error("ParseSQL");
}

int TVARNOKParams::BuildParamValues(std::vector<std::unique_ptr<TFieldDescriptor>>& Descriptors, int Capacity,
                                    std::vector<std::unique_ptr<uint8_t[]>>& BlobBuffers, int& BlobCount,
                                    std::unique_ptr<uint8_t[]>& RecordBuffer) {
    throw std::logic_error("BuildParamValues");
}

}  // namespace varnok4

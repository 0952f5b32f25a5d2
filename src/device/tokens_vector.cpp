#include "device/tokens_vector.h"

namespace tolva {

TokensVector::TokensVector(const TokensVector& parent, PathTokenView token)
    : size_(parent.size_ + 1), lastToken_(std::string(*token)) {
  text_.reserve(parent.text_.size() + 1 + token->size());
  text_ = parent.text_;
  text_ += '/';
  text_ += *token;
}

}  // namespace tolva

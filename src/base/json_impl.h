// Internals of the JSON codec (templates).
#ifndef QUORIN_BASE_JSON_IMPL_H_
#define QUORIN_BASE_JSON_IMPL_H_
#endif  // QUORIN_BASE_JSON_IMPL_H_

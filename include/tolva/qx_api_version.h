/* API levels of the C interface. C-compatible on purpose: the public C header
 * includes it. */
#ifndef TOLVA_QX_API_VERSION_H
#define TOLVA_QX_API_VERSION_H

/* API level of a session: it selects the record layouts that polled events
 * carry. Levels 2 and 3 were never issued. */
enum QXAPIVersion_enum {
  QX_API_VERSION_0 = 0,
  QX_API_VERSION_1 = 1,
  QX_API_VERSION_4 = 4,
  QX_API_VERSION_5 = 5,
  QX_API_VERSION_6 = 6
};
typedef enum QXAPIVersion_enum QXAPIVersion_enum;

#endif /* TOLVA_QX_API_VERSION_H */

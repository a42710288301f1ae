#include "python/bindings.h"

NB_MODULE(mirelcast, m) {
    mirelcast::bindGeometryObject(m);
    mirelcast::bindGeometry(m);
    mirelcast::bindTree(m);
    mirelcast::bindLogLevel(m);
}

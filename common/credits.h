/* credits.h -- the names and addresses in the programs' banners, kept in one
 * place.  Each is a literal, so that a banner line stays one fixed text. */
#ifndef LUMIVANE_CREDITS_H
#define LUMIVANE_CREDITS_H

#define EXTRACTOR_AUTHOR "Orrin Kestle"
#define EXTRACTOR_AUTHOR_CONTACT "orrin.kestle@lumivane.example"
#define MAINTAINER_NAME "the Lumivane team"
#define MAINTAINER_CONTACT "maintainers@lumivane.example"

#endif

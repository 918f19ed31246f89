// The class runtime with posing, and the dispatch of web-engine requests to the classes in it.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "plugin/host/runtime.h"
#include "plugin/host/web_classes.h"
#include "support/temp_home.h"

namespace {

using namespace qvhost;

// A poser that notes each call and may change what it hands to super().
class NotingMain : public Posing<WebMainResourceClientClass> {
public:
    explicit NotingMain(std::string name, std::function<void(UrlRequest&)> change = {})
        : Posing(std::move(name)), change_(std::move(change)) {}
    // The address is noted before change_ runs, so calls holds what this class received, not what
    // it passed on. The request is a reference, so an edit is seen by super() and by the caller.
    // With refuse set, the chain ends here and the browser's own class is never reached.
    bool loadWithRequest(WebMainResourceClient& self, UrlRequest& request) override {
        calls.push_back(request.URL().toString());
        if (change_) change_(request);
        return refuse ? false : super().loadWithRequest(self, request);
    }
    std::vector<QString> calls;
    bool refuse = false;

private:
    std::function<void(UrlRequest&)> change_;
};

// Notes the referrer and page of each load, then hands super() the address that answer_ gives in
// place of the requested one. Returning the same address leaves the load as it was.
class AnsweringSubresource : public Posing<WebSubresourceClientClass> {
public:
    explicit AnsweringSubresource(std::function<QUrl(const QUrl&)> answer) : Posing("AnsweringSubresource"), answer_(std::move(answer)) {}
    WebResourceClient* startLoadingResource(WebLoader& loader, const QUrl& url, const QString& referrer,
                                            WebDataSource& ds) override {
        referrers.push_back(referrer);
        // An empty text is pushed when the data source has no _URL, so pages and referrers keep
        // one entry per call and their indexes match.
        pages.push_back(ds.respondsToSelector("_URL") ? ds.url().toString() : QString());
        return super().startLoadingResource(loader, answer_(url), referrer, ds);
    }
    std::vector<QString> referrers, pages;

private:
    std::function<QUrl(const QUrl&)> answer_;
};

class AnsweringStream : public Posing<WebNetscapePluginStreamClass> {
public:
    AnsweringStream() : Posing("AnsweringStream") {}
    // The incoming request is ignored and a fixed one goes to super(), so a redirect to that
    // address shows that the stream class was consulted.
    WebNetscapePluginStream* initWithRequest(WebNetscapePluginStream& self, const UrlRequest& request, void* p, void* n) override {
        return super().initWithRequest(self, UrlRequest::requestWithURL(QUrl("http://elsewhere.test/x.swf")), p, n);
    }
};

// Stands in for the browser's set-up: the three base classes are registered under their own names,
// ready to be posed over. The registry is given their addresses, so they live beside it in the
// same object.
struct Browser {
    ClassRegistry registry;
    BaseWebSubresourceClient subresource;
    BaseWebMainResourceClient mainResource;
    BaseWebNetscapePluginStream stream;
    QStringList roots;
    Browser() {
        registry.registerClass(&subresource);
        registry.registerClass(&mainResource);
        registry.registerClass(&stream);
    }
    LoadDispatcher dispatcher() {
        // The roots are read through this each time the dispatcher asks, so later changes to roots
        // count. The dispatcher must not outlive the Browser.
        return LoadDispatcher(registry, [this] { return roots; });
    }
};

TEST(ClassRuntime, PosersStackAndEachReachesTheClassItReplaced) {
    Browser b;
    EXPECT_EQ(b.registry.classNamed(kWebMainResourceClient), &b.mainResource);
    EXPECT_EQ(b.registry.classNamed("NoSuchClass"), nullptr);

    NotingMain first("First", [](UrlRequest& r) { r.setURL(QUrl(r.URL().toString() + "1")); });
    NotingMain second("Second", [](UrlRequest& r) { r.setURL(QUrl(r.URL().toString() + "2")); });
    ASSERT_TRUE(b.registry.poseAsClass(&first, kWebMainResourceClient));
    ASSERT_TRUE(b.registry.poseAsClass(&second, kWebMainResourceClient));
    EXPECT_EQ(b.registry.classNamed(kWebMainResourceClient), &second);
    // The later poser goes on top, giving the chain second, first, mainResource.
    EXPECT_EQ(second.superclass(), &first);
    EXPECT_EQ(first.superclass(), &b.mainResource);
    // Posing again (the class already stands there or below) changes nothing.
    EXPECT_TRUE(b.registry.poseAsClass(&first, kWebMainResourceClient));
    EXPECT_TRUE(b.registry.poseAsClass(&second, kWebMainResourceClient));
    // Had the repeated call put first above second, the two would be each other's superclass and
    // super() would never end.
    EXPECT_EQ(first.superclass(), &b.mainResource);
    EXPECT_EQ(b.registry.classNamed(kWebMainResourceClient), &second);

    NotingMain orphan("Orphan");
    // Posing over an unknown name fails and leaves the poser without a superclass.
    EXPECT_FALSE(b.registry.poseAsClass(&orphan, "NoSuchClass"));
    EXPECT_EQ(orphan.superclass(), nullptr);

    // The browser's own loading code goes through the registry: both posers see the load and
    // the browser loads what the last of them handed on.
    LoadDispatcher d = b.dispatcher();
    // The last poser runs first: second gets /p and appends 2, first gets /p2 and appends 1, and
    // the browser's class gets /p21. That differs from the address asked for, so the decision is a
    // redirect.
    LoadDecision decision = d.dispatch(LoadKind::MainFrame, QUrl("http://a.test/p"), {});
    EXPECT_EQ(second.calls, std::vector<QString>{"http://a.test/p"});
    EXPECT_EQ(first.calls, std::vector<QString>{"http://a.test/p2"});
    EXPECT_EQ(decision.kind, LoadDecision::Redirect);
    EXPECT_EQ(decision.url, QUrl("http://a.test/p21"));
}

TEST(LoadDispatch, MainFrameRewriteIsLoadedOnceWithoutFilteringTheRedirectAgain) {
    Browser b;
    // Only /old is rewritten, so in the later requests the poser notes the call but changes
    // nothing. A Proceed there therefore says little alone, and the call counts show whether the
    // classes were asked.
    NotingMain rewrite("Rewrite", [](UrlRequest& r) {
        if (r.URL().path() == "/old") r.setURL(QUrl("http://b.test/new"));
    });
    b.registry.poseAsClass(&rewrite, kWebMainResourceClient);
    LoadDispatcher d = b.dispatcher();
    LoadDecision first = d.dispatch(LoadKind::MainFrame, QUrl("http://a.test/old"), {});
    ASSERT_EQ(first.kind, LoadDecision::Redirect);
    EXPECT_EQ(first.url, QUrl("http://b.test/new"));
    // The web engine asks again for the redirected address: it passes untouched, once.
    EXPECT_EQ(d.dispatch(LoadKind::MainFrame, QUrl("http://b.test/new"), {}).kind, LoadDecision::Proceed);
    EXPECT_EQ(rewrite.calls.size(), 1u);
    // The exemption was used up by the request before, so the same address now goes through the
    // poser and the count rises to 2.
    d.dispatch(LoadKind::MainFrame, QUrl("http://b.test/new"), {});
    EXPECT_EQ(rewrite.calls.size(), 2u);
    // A poser that never hands the load on stops it.
    rewrite.refuse = true;
    EXPECT_EQ(d.dispatch(LoadKind::MainFrame, QUrl("http://a.test/x"), {}).kind, LoadDecision::Block);
}

TEST(LoadDispatch, FileAnswersAreServedOnlyFromBundleResources) {
    bvtest::TempDir dir;
    // The resources folder lies three levels below the temporary one, so root +
    // "/../../../private.txt" names the file created there.
    QString root = QString::fromStdString(dir.path().string()) + "/X.plugin/Contents/Resources";
    ASSERT_TRUE(QDir().mkpath(root));
    QFile blocked(root + "/blocked");
    ASSERT_TRUE(blocked.open(QIODevice::WriteOnly));
    blocked.write("GIF89a");
    blocked.close();
    // This file really exists, so turning it down cannot be put down to a missing file.
    QFile outside(QString::fromStdString(dir.path().string()) + "/private.txt");
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    outside.close();

    Browser b;
    b.roots = {root};
    AnsweringSubresource sub([&](const QUrl& u) {
        if (u.path() == "/ad.png") return QUrl("file://" + root + "/blocked");
        if (u.path() == "/sneaky.png") return QUrl("file://" + root + "/../../../private.txt");
        if (u.path() == "/missing.png") return QUrl("file://" + root + "/nothing");
        return u;
    });
    b.registry.poseAsClass(&sub, kWebSubresourceClient);
    LoadDispatcher d = b.dispatcher();
    QUrl page("http://news.test/index.html");

    LoadDecision ad = d.dispatch(LoadKind::Subresource, QUrl("http://ads.test/ad.png"), page);
    ASSERT_EQ(ad.kind, LoadDecision::Redirect);
    // The page is not sent to the file URL itself. The answer is turned into the browser's
    // resource scheme, which resourceFileForUrl then maps back to a file under the roots.
    EXPECT_EQ(ad.url.scheme(), kResourceScheme);
    EXPECT_FALSE(resourceFileForUrl(ad.url, b.roots).isEmpty());
    EXPECT_EQ(sub.referrers.back(), "http://news.test/index.html");
    EXPECT_EQ(sub.pages.back(), "http://news.test/index.html");

    EXPECT_EQ(d.dispatch(LoadKind::Subresource, QUrl("http://ads.test/sneaky.png"), page).kind, LoadDecision::Block);
    // A file answer that cannot be served blocks the load; it does not fall back to the original
    // address.
    EXPECT_EQ(d.dispatch(LoadKind::Subresource, QUrl("http://ads.test/missing.png"), page).kind, LoadDecision::Block);
    EXPECT_EQ(d.dispatch(LoadKind::Subresource, QUrl("http://news.test/ok.png"), page).kind, LoadDecision::Proceed);
    // Without a page there is no referrer (a null text, not an empty one).
    d.dispatch(LoadKind::Subresource, QUrl("http://news.test/ok.png"), {});
    EXPECT_TRUE(sub.referrers.back().isNull());
    // The browser's own resource scheme never reaches the classes.
    size_t calls = sub.referrers.size();
    // Feeds the redirect from the first load back in, as the engine does when it follows one. The
    // unchanged count shows that the classes were not asked.
    EXPECT_EQ(d.dispatch(LoadKind::Subresource, ad.url, page).kind, LoadDecision::Proceed);
    EXPECT_EQ(sub.referrers.size(), calls);
    // A resource URL naming a file outside every root serves nothing.
    QUrl escape;
    // Built by hand, so the dispatcher's check has not been applied to it: resourceFileForUrl must
    // test the path against the roots itself.
    escape.setScheme(kResourceScheme);
    escape.setPath(root + "/../../../private.txt");
    EXPECT_TRUE(resourceFileForUrl(escape, b.roots).isEmpty());
}

TEST(LoadDispatch, PluginStreamsGoThroughTheStreamClass) {
    Browser b;
    AnsweringStream stream;
    b.registry.poseAsClass(&stream, kWebNetscapePluginStream);
    LoadDispatcher d = b.dispatcher();
    // The answer from the stream class is compared with the requested movie address, and the
    // difference becomes a redirect, as for the other kinds of load.
    LoadDecision decision = d.dispatch(LoadKind::PluginStream, QUrl("http://ads.test/movie.swf"), QUrl("http://news.test/"));
    ASSERT_EQ(decision.kind, LoadDecision::Redirect);
    EXPECT_EQ(decision.url, QUrl("http://elsewhere.test/x.swf"));
}

}  // namespace
